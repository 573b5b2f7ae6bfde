#include "pool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "outcome.h"

namespace ombrel_dictra_py {

namespace {

constexpr int kMaxConnections = 256;
// How often a cancel is made again until the submission has ended: a
// Cancel that comes after the job left the queue but before the library
// began the submission finds nothing running and is lost.
constexpr std::chrono::milliseconds kCancelRepeat{5};

using Lock = std::unique_lock<std::mutex>;

OmbrelDictraOutcome plain_outcome(OmbrelDictraStatus status, const char* message, const char* detail) {
    OmbrelDictraOutcome o;
    o.status = status;
    o.message = message;
    o.detail = detail;
    return o;
}

OmbrelDictraOutcome cancelled_while_waiting() {
    return plain_outcome(OmbrelDictraStatus::Cancelled, "the submission was cancelled!",
                         "the submission was cancelled before it started");
}

// Tells the job's owner, with the interpreter lock (taken when needed):
// done(outcome, cancelled), cancelled when a cancel was asked for it (the
// future is then cancelled, whatever the outcome).
void deliver(Job& job, OmbrelDictraOutcome outcome, bool cancelled) {
    PyCallable done = std::move(job.done);
    done(Outcome{std::move(outcome)}, cancelled);
}

void deliver_cancelled(std::deque<std::shared_ptr<Job>>& jobs) {
    for (auto& job : jobs) deliver(*job, cancelled_while_waiting(), true);
    jobs.clear();
}

std::mutex registry_mutex;
std::vector<std::weak_ptr<PoolState>>& registry() {
    static std::vector<std::weak_ptr<PoolState>> live;
    return live;
}

void run_worker(const std::shared_ptr<PoolState>& state, Worker& worker) {
    PoolState& s = *state;
    Lock lock(s.mutex);
    for (;;) {
        ++s.idle;
        s.work_ready.wait(lock, [&] { return s.stopping || !s.waiting.empty(); });
        --s.idle;
        if (s.waiting.empty()) return;
        std::shared_ptr<Job> job = std::move(s.waiting.front());
        s.waiting.pop_front();
        job->phase = Job::Phase::Running;
        worker.current = job.get();
        lock.unlock();
        OmbrelDictraOutcome outcome =
            job->is_audio ? worker.client.SubmitAudio(job->text) : worker.client.Submit(job->text);
        lock.lock();
        job->phase = Job::Phase::Finished;
        worker.current = nullptr;
        const bool cancelled = job->cancel_asked;
        if (cancelled) {
            --s.cancels_running;
            s.cancels_changed.notify_all();
        }
        lock.unlock();
        job->text = std::string();
        deliver(*job, std::move(outcome), cancelled);
        job.reset();
        lock.lock();
    }
}

// Cancels every running job that was asked to stop, again and again, until
// it has ended (the first Cancel may have come before the library began it).
void run_canceller(const std::shared_ptr<PoolState>& state) {
    PoolState& s = *state;
    Lock lock(s.mutex);
    for (;;) {
        s.cancels_changed.wait(lock, [&] { return s.cancels_running > 0 || s.stopping; });
        if (s.cancels_running == 0) break;
        for (auto& w : s.workers)
            if (w->current != nullptr && w->current->cancel_asked) w->client.Cancel();
        s.cancels_changed.wait_for(lock, kCancelRepeat, [&] { return s.cancels_running == 0; });
    }
    s.canceller_running = false;
}

// Under the mutex: asks a running job to stop.
void cancel_running(const std::shared_ptr<PoolState>& state, Job& job) {
    PoolState& s = *state;
    if (job.cancel_asked) return;
    job.cancel_asked = true;
    ++s.cancels_running;
    for (auto& w : s.workers)
        if (w->current == &job) w->client.Cancel();
    if (!s.canceller_running) {
        if (s.canceller.joinable()) s.canceller.join();  // it has returned
        try {
            s.canceller = std::thread([state] { run_canceller(state); });
            s.canceller_running = true;
        } catch (const std::system_error&) {
            // The Cancel above is then the only one.
        }
    }
    s.cancels_changed.notify_all();
}

// Under the mutex: takes the waiting jobs out and asks the running ones to stop.
std::deque<std::shared_ptr<Job>> cancel_everything(const std::shared_ptr<PoolState>& state) {
    PoolState& s = *state;
    std::deque<std::shared_ptr<Job>> taken;
    taken.swap(s.waiting);
    for (auto& job : taken) job->phase = Job::Phase::Finished;
    for (auto& w : s.workers)
        if (w->current != nullptr) cancel_running(state, *w->current);
    return taken;
}

// Stops every transcribe() and cancels its pieces in flight.
void cancel_pieces(PoolState& s) {
    std::shared_ptr<OmbrelDictraPool> pieces;
    {
        std::lock_guard<std::mutex> lock(s.pieces_mutex);
        for (std::atomic<bool>* stop : s.transcribing) stop->store(true);
        pieces = s.pieces;
    }
    if (pieces) pieces->CancelAll();
}

// Refuses new jobs, optionally cancels the rest, and lets the threads end
// once the queue is empty. Needs the interpreter lock (for the cancelled
// jobs' completions).
void close_state(const std::shared_ptr<PoolState>& state, bool cancel) {
    std::deque<std::shared_ptr<Job>> taken;
    {
        Lock lock(state->mutex);
        state->closed = true;
        state->stopping = true;
        if (cancel) taken = cancel_everything(state);
        state->work_ready.notify_all();
        state->cancels_changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(state->pieces_mutex);
        state->pieces_closed = true;
    }
    deliver_cancelled(taken);
    if (cancel) cancel_pieces(*state);
}

// Waits for every thread but the calling one, which is left to end on its
// own (a completion that dropped the pool's last reference). Without the
// interpreter lock.
void join_state(PoolState& s) {
    std::vector<std::thread> threads;
    {
        Lock lock(s.mutex);
        for (auto& w : s.workers)
            if (w->thread.joinable()) threads.push_back(std::move(w->thread));
        if (s.canceller.joinable()) threads.push_back(std::move(s.canceller));
    }
    for (std::thread& t : threads) {
        if (t.get_id() == std::this_thread::get_id()) {
            t.detach();
        } else {
            t.join();
        }
    }
    std::shared_ptr<OmbrelDictraPool> pieces;
    {
        std::lock_guard<std::mutex> lock(s.pieces_mutex);
        pieces = std::move(s.pieces);
    }
    pieces.reset();  // the last transcribe() to let go waits for its threads
}

void release_and_join(PoolState& s) {
    if (PyGILState_Check()) {
        py::gil_scoped_release unlocked;
        join_state(s);
    } else {
        join_state(s);
    }
}

}  // namespace

PoolCore::PoolCore(const OmbrelDictraApi& prototype, int connections) {
    if (connections < 1 || connections > kMaxConnections)
        throw py::value_error("the pool's connections must be 1 to 256!");
    state_ = std::make_shared<PoolState>(prototype, connections);
    std::lock_guard<std::mutex> lock(registry_mutex);
    auto& live = registry();
    live.erase(std::remove_if(live.begin(), live.end(), [](const auto& w) { return w.expired(); }), live.end());
    live.push_back(state_);
}

PoolCore::~PoolCore() {
    if (!state_) return;
    // Also while the interpreter shuts down: the completions are then
    // skipped, and the threads must still be told to end.
    try {
        close_state(state_, true);
    } catch (...) {
        // Nothing may leave a destructor; the threads are still waited for.
    }
    release_and_join(*state_);
}

std::shared_ptr<Job> PoolCore::submit(std::string text, bool is_audio, py::object done) {
    auto job = std::make_shared<Job>();
    job->text = std::move(text);
    job->is_audio = is_audio;
    job->done = PyCallable(std::move(done));
    PoolState& s = *state_;
    Lock lock(s.mutex);
    if (s.closed) throw std::runtime_error("cannot submit to a Pool that is shut down");
    s.waiting.push_back(job);
    if (s.idle < static_cast<int>(s.waiting.size()) && static_cast<int>(s.workers.size()) < s.connections) {
        try {
            s.workers.push_back(std::make_unique<Worker>(s.prototype));
            Worker& w = *s.workers.back();
            w.thread = std::thread([state = state_, &w] { run_worker(state, w); });
        } catch (const std::system_error&) {
            s.workers.pop_back();
        }
    }
    if (s.workers.empty()) {
        s.waiting.pop_back();
        lock.unlock();
        deliver(*job,
                plain_outcome(OmbrelDictraStatus::InternalError, "the pool cannot start a thread!",
                              "no thread could be started for the pool's connections"),
                false);
        return job;
    }
    s.work_ready.notify_one();
    return job;
}

bool PoolCore::cancel(const std::shared_ptr<Job>& job) {
    std::deque<std::shared_ptr<Job>> taken;
    {
        Lock lock(state_->mutex);
        switch (job->phase) {
            case Job::Phase::Finished:
                return false;
            case Job::Phase::Running:
                cancel_running(state_, *job);
                return true;
            case Job::Phase::Waiting:
                break;
        }
        auto& waiting = state_->waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), job), waiting.end());
        job->phase = Job::Phase::Finished;
        taken.push_back(job);
    }
    deliver_cancelled(taken);
    return true;
}

void PoolCore::cancel_all() {
    std::deque<std::shared_ptr<Job>> taken;
    {
        Lock lock(state_->mutex);
        taken = cancel_everything(state_);
    }
    deliver_cancelled(taken);
    cancel_pieces(*state_);
}

void PoolCore::shutdown(bool wait, bool cancel) {
    close_state(state_, cancel);
    if (wait) release_and_join(*state_);
}

bool PoolCore::running(const std::shared_ptr<Job>& job) const {
    Lock lock(state_->mutex);
    return job->phase == Job::Phase::Running;
}

std::size_t PoolCore::waiting() const {
    Lock lock(state_->mutex);
    return state_->waiting.size();
}

bool PoolCore::closed() const {
    Lock lock(state_->mutex);
    return state_->closed;
}

void shutdown_every_pool() {
    std::vector<std::shared_ptr<PoolState>> states;
    {
        std::lock_guard<std::mutex> lock(registry_mutex);
        for (auto& weak : registry())
            if (auto state = weak.lock()) states.push_back(std::move(state));
    }
    for (auto& state : states) close_state(state, true);
    for (auto& state : states) release_and_join(*state);
}

}  // namespace ombrel_dictra_py
