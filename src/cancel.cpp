// Cancel's flag, the transport's waker and interruptible pauses.
#include "internal/cancel.h"

namespace ombrel_dictra {
namespace internal {

void CancelSignal::begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
    requested_.store(false, std::memory_order_release);
}

void CancelSignal::end() {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    requested_.store(false, std::memory_order_release);
    // Forgets the waker along with the flag, so a later cancel() cannot call into a target whose
    // submission is over.
    wake_ = nullptr;
    target_ = nullptr;
}

void CancelSignal::cancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    // Set before the wake-ups, so whoever they rouse finds the flag up. Holding the mutex also
    // keeps the notification from falling between pause()'s check of the flag and its sleep.
    requested_.store(true, std::memory_order_release);
    // Under the lock: unwatch() cannot let the target go meanwhile.
    if (wake_ != nullptr) wake_(target_);
    woken_.notify_all();
}

void CancelSignal::watch(Waker wake, void* target) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = wake;
    target_ = target;
}

void CancelSignal::unwatch() {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = nullptr;
    target_ = nullptr;
}

bool CancelSignal::pause(std::chrono::milliseconds pause) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's last value: false after a full pause, true at once when the
    // flag was already set. A spurious wake-up just resumes the wait.
    const bool cancelled = woken_.wait_for(lock, pause, [this] { return requested(); });
    return !cancelled;
}

}  // namespace internal
}  // namespace ombrel_dictra
