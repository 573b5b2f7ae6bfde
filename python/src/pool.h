// Python's Pool underneath: one queue of submissions, run in the order made
// by up to N threads, each with a copy of the prototype client and its kept
// connection (as OmbrelDictraPool runs them), plus what the library's pool
// has no call for: cancelling one submission, waiting or running, without
// touching the others. The audio component's transcribe() takes a whole
// OmbrelDictraPool: the Pool makes one of N connections for it at its
// first use.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OmbrelDictraApi.h"
#include "py_callable.h"

namespace ombrel_dictra_py {

namespace py = pybind11;

struct Job;

struct Worker {
    explicit Worker(const OmbrelDictraApi& prototype) : client(prototype) {}
    OmbrelDictraApi client;
    std::thread thread;
    Job* current = nullptr;  // the job it runs, under the state's mutex
};

// One submission: what to send, and who to tell (done(Outcome, cancelled),
// called once, with the interpreter lock).
struct Job {
    enum class Phase { Waiting, Running, Finished };
    std::string text;
    bool is_audio = false;
    PyCallable done;
    Phase phase = Phase::Waiting;
    bool cancel_asked = false;
};

struct PoolState {
    PoolState(const OmbrelDictraApi& p, int n) : prototype(p), connections(n) {}
    OmbrelDictraApi prototype;
    const int connections;

    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable cancels_changed;
    std::deque<std::shared_ptr<Job>> waiting;
    std::vector<std::unique_ptr<Worker>> workers;  // up to connections, never moved
    int idle = 0;
    int cancels_running = 0;  // running jobs asked to stop that have not ended
    std::thread canceller;
    bool canceller_running = false;
    bool closed = false;    // no new submissions
    bool stopping = false;  // threads end once the queue is empty

    std::mutex pieces_mutex;
    std::shared_ptr<OmbrelDictraPool> pieces;      // transcribe()'s, made when first needed
    std::vector<std::atomic<bool>*> transcribing;  // the stop flag of each transcribe() running
    bool pieces_closed = false;                    // no new transcribe()
};

class PoolCore {
public:
    PoolCore(const OmbrelDictraApi& prototype, int connections);
    // Cancels what is left and waits for it.
    ~PoolCore();
    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;

    // The calls below need the interpreter lock.
    // RuntimeError once shut down.
    std::shared_ptr<Job> submit(std::string text, bool is_audio, py::object done);
    // True when the job was waiting (it has completed with Cancelled) or
    // running (it will, within 200 ms); false when it had ended.
    bool cancel(const std::shared_ptr<Job>& job);
    void cancel_all();
    bool running(const std::shared_ptr<Job>& job) const;
    // Refuses new submissions; cancel: stops those waiting and running;
    // wait: returns once every one has completed (the lock released meanwhile).
    void shutdown(bool wait, bool cancel);

    int connections() const { return state_->connections; }
    std::size_t waiting() const;
    bool closed() const;
    // For the audio module, which has these inline (it is a module of its
    // own, so that FFmpeg's libraries load only when it is used):
    // transcribe()'s pool, for one call whose stop flag shutdown() sets;
    // RuntimeError once shut down. end_pieces(stop) when the call is over.
    std::shared_ptr<OmbrelDictraPool> begin_pieces(std::atomic<bool>* stop) {
        std::lock_guard<std::mutex> lock(state_->pieces_mutex);
        if (state_->pieces_closed) throw std::runtime_error("cannot transcribe on a Pool that is shut down");
        if (!state_->pieces)
            state_->pieces = std::make_shared<OmbrelDictraPool>(state_->prototype, state_->connections);
        state_->transcribing.push_back(stop);
        return state_->pieces;
    }
    void end_pieces(std::atomic<bool>* stop) {
        std::lock_guard<std::mutex> lock(state_->pieces_mutex);
        auto& running = state_->transcribing;
        running.erase(std::remove(running.begin(), running.end(), stop), running.end());
    }
    // Ctrl-C in a transcribe(): stops it, and the pieces in flight.
    void interrupt_pieces(std::atomic<bool>* stop) {
        stop->store(true);
        std::shared_ptr<OmbrelDictraPool> pieces;
        {
            std::lock_guard<std::mutex> lock(state_->pieces_mutex);
            pieces = state_->pieces;
        }
        if (pieces) pieces->CancelAll();
    }
    const OmbrelDictraConfig& config() const { return state_->prototype.qconfig; }

private:
    std::shared_ptr<PoolState> state_;
};

// Every pool not yet shut down, cancelled and waited for: at the
// interpreter's exit, before its threads stop taking the lock.
void shutdown_every_pool();

}  // namespace ombrel_dictra_py
