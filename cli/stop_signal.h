// Ctrl-C and SIGTERM: the first stops the run (no entry starts; those in
// flight finish and get their rows), the second ends the process at once,
// which cancels what is in flight. The handler only sets a flag and writes
// a byte to a pipe; a watcher thread turns that into the stop: the hook,
// and a wake-up of everyone who waits (rate limit, progress). A stop from
// inside (request_stop) also cancels what is in flight (the cancel hook).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dictra_cli {

class StopSignal {
public:
    StopSignal() = default;
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Installs the handlers for SIGINT and SIGTERM (one StopSignal per
    // process). False when the pipe or the thread cannot be made.
    bool install();

    bool stopping() const { return stopping_.load(std::memory_order_acquire); }
    // Work in flight is to be cancelled too (a stop from inside); implies
    // stopping().
    bool cancelling() const { return cancelling_.load(std::memory_order_acquire); }
    // True when a signal (not request_stop) caused the stop.
    bool interrupted() const;

    // Stops the run from inside and cancels what is in flight (e.g. the
    // output cannot be written).
    void request_stop();

    // Each runs once, on the thread that stops or cancels the run (the
    // watcher, or request_stop's caller), after stopping() or cancelling()
    // turned true. An empty function removes it; the call returns once a
    // hook that runs has returned, so that what the hook uses may go
    // afterwards.
    void set_on_stop(std::function<void()> hook);
    void set_on_cancel(std::function<void()> hook);

    // Sleeps until `deadline` or a stop, whichever comes first; true when
    // the deadline came without a stop.
    bool sleep_until(std::chrono::steady_clock::time_point deadline);

private:
    void watch();
    void stop();
    void cancel();
    std::atomic<bool> stopping_{false};
    std::atomic<bool> cancelling_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::mutex hook_mutex_;
    std::function<void()> on_stop_;
    std::function<void()> on_cancel_;
    std::thread watcher_;
    bool installed_ = false;
};

}  // namespace dictra_cli
