/*
 * Paces callers on several threads by booking start times one interval apart under a mutex;
 * reserve only returns the time, and the caller does the waiting.
 */
#include "rate_limiter.h"

#include <algorithm>

namespace dictra_cli {

RateLimiter::RateLimiter(double per_second) {
    if (per_second > 0) {
        limited_ = true;
        interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
    }
}

RateLimiter::Clock::time_point RateLimiter::reserve(Clock::time_point now) {
    if (!limited_) return now;
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point start = std::max(now, next_);
    next_ = start + interval_;
    return start;
}

}  // namespace dictra_cli
