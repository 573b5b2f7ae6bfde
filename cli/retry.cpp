/*
 * Sorts outcomes into successes and failures worth repeating, draws the random wait before a
 * repeat, and spaces out starts. The limiter's next_ is shared between threads and guarded by its
 * mutex. The caller does all the waiting.
 */
#include "retry.h"

#include <algorithm>
#include <cmath>

namespace dictra_cli {

bool is_success(const OmbrelDictraOutcome& outcome) {
    return outcome.ok() && outcome.http_status >= 200 && outcome.http_status <= 299;
}

bool worth_retrying(const OmbrelDictraOutcome& outcome) {
    switch (outcome.status) {
        case OmbrelDictraStatus::TransportError:
        case OmbrelDictraStatus::Timeout:
            return true;
        case OmbrelDictraStatus::Ok:
            return outcome.http_status == 429 || (outcome.http_status >= 500 && outcome.http_status <= 599);
        default:
            return false;
    }
}

double Backoff::ceiling(int retry) const {
    // 2^retry overflows nothing before the cap is reached: clamp the exponent.
    const double grown = base_seconds * std::ldexp(1.0, std::min(std::max(retry, 0), 62));
    // With base 0.5 and cap 30, retry 3 gives 4 seconds, and retry 6 gives min(30, 32) = 30.
    return std::min(cap_seconds, grown);
}

std::chrono::milliseconds Backoff::delay(int retry, std::mt19937_64& random) const {
    std::uniform_real_distribution<double> draw(0.0, ceiling(retry));
    return std::chrono::milliseconds(static_cast<long long>(draw(random) * 1000.0));
}

RateLimiter::RateLimiter(double per_second) {
    if (per_second > 0) {
        limited_ = true;
        interval_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
    }
}

RateLimiter::Clock::time_point RateLimiter::reserve(Clock::time_point now) {
    if (!limited_) return now;
    std::lock_guard<std::mutex> lock(mutex_);
    // Unused time is not saved up: after a gap the start is now. At 2 per second, two calls at
    // time 0 on a fresh limiter get 0 and 500 ms.
    const Clock::time_point start = std::max(now, next_);
    next_ = start + interval_;
    return start;
}

}  // namespace dictra_cli
