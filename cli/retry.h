// When a try is repeated and how long to wait first, and the shared limit
// on how often tries may start.
#pragma once

#include <chrono>
#include <mutex>
#include <random>

#include "OmbrelDictraApi.h"

namespace dictra_cli {

// Worth another try: no complete answer (transport failure, time-out) or an
// answer that says "later" (429, 5xx). A file error, a refused
// configuration or any other answer would fail the same way again.
bool worth_retrying(const OmbrelDictraOutcome& outcome);

// An answer with a 2xx status.
bool is_success(const OmbrelDictraOutcome& outcome);

// Capped exponential back-off with full jitter: before retry number `retry`
// (0 for the first), a delay drawn uniformly from [0, min(cap, base * 2^retry)].
struct Backoff {
    double base_seconds = 0.5;
    double cap_seconds = 30.0;
    double ceiling(int retry) const;
    std::chrono::milliseconds delay(int retry, std::mt19937_64& random) const;
};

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
