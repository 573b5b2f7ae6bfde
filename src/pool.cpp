// OmbrelDictraPool: a queue of submissions and one thread per connection,
// each with a client of its own that runs them, in order, one at a time.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "client_impl.h"
#include "ombrel_dictra/pool.h"

namespace {

using ombrel_dictra::internal::CancelScope;

constexpr int kMinConnections = 1;
constexpr int kMaxConnections = 256;

// One submission waiting or running: what to send and who to tell.
struct Job {
    std::optional<OmbrelDictraConfig> config;  // none: the prototype's
    std::string fileURI;
    std::string audio;
    bool is_audio = false;
    OmbrelDictraPool::Done done;
};

OmbrelDictraOutcome plain_outcome(OmbrelDictraStatus status, const char* message, const char* detail) {
    OmbrelDictraOutcome o;
    o.status = status;
    o.message = message;
    o.detail = detail;
    return o;
}

OmbrelDictraOutcome cancelled_while_waiting() {
    return plain_outcome(OmbrelDictraStatus::Cancelled, ombrel_dictra::internal::kCancelledText,
                         "the pool was cancelled before the submission started");
}

// Runs a completion; one that throws loses only its own call.
void complete(Job& job, OmbrelDictraOutcome outcome) noexcept {
    try {
        if (job.done) job.done(std::move(outcome));
    } catch (...) {
    }
}

}  // namespace

struct OmbrelDictraPool::State {
    struct Worker {
        OmbrelDictraApi client;
        std::thread thread;
        explicit Worker(const OmbrelDictraApi& prototype) : client(prototype) {}
    };

    OmbrelDictraApi prototype;
    int connections = 0;

    mutable std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<Job> waiting;
    // Built up to connections, never moved once a thread runs on one.
    std::vector<std::unique_ptr<Worker>> workers;
    int idle = 0;
    bool stopping = false;

    State(const OmbrelDictraApi& p, int n) : prototype(p), connections(n) {}

    OmbrelDictraApi::Impl& impl_of(Worker& w) { return *w.client.impl_; }

    void run(Worker& worker) {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            ++idle;
            work_ready.wait(lock, [this] { return stopping || !waiting.empty(); });
            --idle;
            if (waiting.empty()) return;  // stopping, nothing left
            Job job = std::move(waiting.front());
            waiting.pop_front();
            OmbrelDictraApi::Impl& client = impl_of(worker);
            // Begun under the lock: CancelAll sees this job either waiting
            // or running, never in between.
            const CancelScope running(client.cancel);
            lock.unlock();
            const OmbrelDictraConfig& config = job.config ? *job.config : worker.client.qconfig;
            OmbrelDictraOutcome outcome = run_submission(
                client, config, job.fileURI, job.is_audio ? &job.audio : nullptr, ConfigCheck::RefuseInvalid);
            complete(job, std::move(outcome));
            job = Job();  // its buffers go before the next one is taken
            lock.lock();
        }
    }

    // Queues job, starting a thread when none is free and fewer run than
    // there are connections; each thread holds self, so that the state
    // outlives a pool destroyed from one of its completions. false: no
    // thread could run it, or the pool is being destroyed (job is then left
    // in place).
    enum class Queued { Yes, NoThread, Stopping };
    Queued enqueue(Job& job, const std::shared_ptr<State>& self) {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return Queued::Stopping;
        waiting.push_back(std::move(job));
        if (idle < static_cast<int>(waiting.size()) && static_cast<int>(workers.size()) < connections) {
            try {
                workers.push_back(std::make_unique<Worker>(prototype));
                Worker& w = *workers.back();
                w.thread = std::thread([self, &w] { self->run(w); });
            } catch (...) {
                if (!workers.empty() && !workers.back()->thread.joinable()) workers.pop_back();
            }
        }
        if (workers.empty()) {
            job = std::move(waiting.back());
            waiting.pop_back();
            return Queued::NoThread;
        }
        work_ready.notify_one();
        return Queued::Yes;
    }

    // Empties the queue and cancels what runs; the caller completes the
    // jobs it gets back, outside the lock.
    std::deque<Job> cancel_all(bool stop) {
        std::deque<Job> cancelled;
        std::lock_guard<std::mutex> lock(mutex);
        cancelled.swap(waiting);
        if (stop) stopping = true;
        for (auto& w : workers) impl_of(*w).cancel.cancel();
        work_ready.notify_all();
        return cancelled;
    }
};

OmbrelDictraPool::OmbrelDictraPool(const OmbrelDictraApi& prototype, int connections) {
    try {
        const bool valid = connections >= kMinConnections && connections <= kMaxConnections;
        state_ = std::make_shared<State>(prototype, valid ? connections : 0);
    } catch (...) {
        state_.reset();  // every submission then fails with InternalError
    }
}

OmbrelDictraPool::~OmbrelDictraPool() {
    if (!state_) return;
    for (Job& job : state_->cancel_all(true)) complete(job, cancelled_while_waiting());
    // No thread starts once stopping is set: the list is complete.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (auto& w : state_->workers) threads.push_back(std::move(w->thread));
    }
    for (std::thread& t : threads) {
        if (!t.joinable()) continue;
        // Destroyed from a completion: that thread cannot wait for itself;
        // it ends once its completion returns, holding the state till then.
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
}

int OmbrelDictraPool::Connections() const { return state_ ? state_->connections : 0; }

std::size_t OmbrelDictraPool::Waiting() const {
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->waiting.size();
}

void OmbrelDictraPool::CancelAll() {
    if (!state_) return;
    for (Job& job : state_->cancel_all(false)) complete(job, cancelled_while_waiting());
}

namespace {

// Queues a job on state, or completes it at once when the pool cannot run it.
template <typename State>
void start(const std::shared_ptr<State>& state, std::string text, bool is_audio, const OmbrelDictraConfig* config,
           OmbrelDictraPool::Done done) noexcept {
    Job job;
    try {
        job.done = std::move(done);
        if (state == nullptr) {
            complete(job, plain_outcome(OmbrelDictraStatus::InternalError, "not enough memory for the request!",
                                        "the pool could not be set up"));
            return;
        }
        if (state->connections == 0) {
            complete(job, plain_outcome(OmbrelDictraStatus::InvalidArgument, "the pool's connections must be 1 to 256!",
                                        "the pool was made with a number of connections out of range"));
            return;
        }
        if (config != nullptr) job.config = *config;
        (is_audio ? job.audio : job.fileURI) = std::move(text);
        job.is_audio = is_audio;
        const auto queued = state->enqueue(job, state);
        if (queued == State::Queued::Yes) return;
        if (queued == State::Queued::Stopping) {
            complete(job, plain_outcome(OmbrelDictraStatus::Cancelled, ombrel_dictra::internal::kCancelledText,
                                        "the pool is being destroyed"));
            return;
        }
        complete(job, plain_outcome(OmbrelDictraStatus::InternalError, "the pool cannot start a thread!",
                                    "no thread could be started for the pool's connections"));
    } catch (...) {
        complete(job, plain_outcome(OmbrelDictraStatus::InternalError, "not enough memory for the request!",
                                    "the submission could not be queued"));
    }
}

// A future for a submission: the completion fills its promise.
template <typename Start>
std::future<OmbrelDictraOutcome> as_future(Start&& start_with) noexcept {
    try {
        auto promise = std::make_shared<std::promise<OmbrelDictraOutcome>>();
        std::future<OmbrelDictraOutcome> future = promise->get_future();
        start_with([promise](OmbrelDictraOutcome outcome) { promise->set_value(std::move(outcome)); });
        return future;
    } catch (...) {
        return {};  // no memory even for the promise: an invalid future
    }
}

}  // namespace

void OmbrelDictraPool::Submit(std::string fileURI, Done done) {
    start(state_, std::move(fileURI), false, nullptr, std::move(done));
}

void OmbrelDictraPool::SubmitAudio(std::string audio, Done done) {
    start(state_, std::move(audio), true, nullptr, std::move(done));
}

void OmbrelDictraPool::Submit(std::string fileURI, const OmbrelDictraConfig& config, Done done) {
    start(state_, std::move(fileURI), false, &config, std::move(done));
}

void OmbrelDictraPool::SubmitAudio(std::string audio, const OmbrelDictraConfig& config, Done done) {
    start(state_, std::move(audio), true, &config, std::move(done));
}

std::future<OmbrelDictraOutcome> OmbrelDictraPool::Submit(std::string fileURI) {
    return as_future([&](Done done) { start(state_, std::move(fileURI), false, nullptr, std::move(done)); });
}

std::future<OmbrelDictraOutcome> OmbrelDictraPool::SubmitAudio(std::string audio) {
    return as_future([&](Done done) { start(state_, std::move(audio), true, nullptr, std::move(done)); });
}

std::future<OmbrelDictraOutcome> OmbrelDictraPool::Submit(std::string fileURI, const OmbrelDictraConfig& config) {
    return as_future([&](Done done) { start(state_, std::move(fileURI), false, &config, std::move(done)); });
}

std::future<OmbrelDictraOutcome> OmbrelDictraPool::SubmitAudio(std::string audio, const OmbrelDictraConfig& config) {
    return as_future([&](Done done) { start(state_, std::move(audio), true, &config, std::move(done)); });
}
