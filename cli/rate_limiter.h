// The shared limit on how often entries may start (--rate).
#pragma once

#include <chrono>
#include <mutex>

namespace dictra_cli {

// At most `rate` starts per second over all threads, evenly spaced (a token
// bucket that holds one token), so that no burst exceeds the rate either.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RateLimiter(double per_second);  // 0 or less: no limit

    // Books the next start: the time the caller may begin, `now` or later.
    Clock::time_point reserve(Clock::time_point now);

private:
    Clock::duration interval_{};
    Clock::time_point next_{};
    bool limited_ = false;
    std::mutex mutex_;
};

}  // namespace dictra_cli
