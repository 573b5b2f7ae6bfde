// The rate limit's spacing.
#include <gtest/gtest.h>

#include "rate_limiter.h"

namespace {

using dictra_cli::RateLimiter;

TEST(RateLimiter, StartsAreSpacedOneIntervalApartWhateverTheCallers) {
    RateLimiter limiter(20.0);  // one start every 50 ms
    const auto t0 = RateLimiter::Clock::time_point() + std::chrono::hours(1);
    // Eight callers at once get eight consecutive slots.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(limiter.reserve(t0), t0 + std::chrono::milliseconds(50) * i) << i;
    // A caller after a quiet spell starts at once, and no burst is saved up.
    const auto later = t0 + std::chrono::seconds(10);
    EXPECT_EQ(limiter.reserve(later), later);
    EXPECT_EQ(limiter.reserve(later), later + std::chrono::milliseconds(50));
}

TEST(RateLimiter, NoLimitMeansNow) {
    RateLimiter limiter(0);
    const auto t0 = RateLimiter::Clock::time_point() + std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.reserve(t0), t0);
}

}  // namespace
