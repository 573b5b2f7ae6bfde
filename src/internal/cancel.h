// How Cancel reaches a submission that runs on another thread: a flag that
// only a running submission can see set, a waker for the transport's wait
// on its sockets, and pauses that end early when the flag is set.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ombrel_dictra {
namespace internal {

// The message of every submission that a Cancel (or a pool's) stopped.
constexpr char kCancelledText[] = "the submission was cancelled!";

class CancelSignal {
public:
    using Waker = void (*)(void* target);

    // A submission starts or ends on this client. begin() clears any earlier
    // request, so a Cancel while nothing ran never reaches a later one.
    void begin();
    void end();

    // From any thread: stops the running submission, if there is one.
    void cancel();
    bool requested() const { return requested_.load(std::memory_order_acquire); }

    // While the transport waits on its sockets, cancel() calls wake(target)
    // to end that wait; unwatch() before target goes away.
    void watch(Waker wake, void* target);
    void unwatch();

    // Waits for pause; false when a cancel came first (or had come already).
    bool pause(std::chrono::milliseconds pause);

private:
    std::mutex mutex_;
    std::condition_variable woken_;
    bool running_ = false;
    std::atomic<bool> requested_{false};
    Waker wake_ = nullptr;
    void* target_ = nullptr;
};

// A running submission's span: begin() now, end() when it goes out of scope.
class CancelScope {
public:
    explicit CancelScope(CancelSignal& signal) : signal_(signal) { signal_.begin(); }
    ~CancelScope() { signal_.end(); }
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

private:
    CancelSignal& signal_;
};

}  // namespace internal
}  // namespace ombrel_dictra
