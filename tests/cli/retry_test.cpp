// Which outcomes are tried again, the back-off's bounds and the rate limit's spacing.
#include <gtest/gtest.h>

#include <random>

#include "retry.h"

namespace {

using dictra_cli::Backoff;
using dictra_cli::RateLimiter;

// Checks what decides and times a resend: which outcomes deserve another try, how long the wait
// may be, and how starts are spaced. This helper sets just the two fields that the classification
// table varies. The back-off is checked first for its exact ceiling and then for random delays
// below it. The limiter is handed its time points, so its tests neither sleep nor depend on the
// real clock.
OmbrelDictraOutcome outcome(OmbrelDictraStatus status, long http) {
    OmbrelDictraOutcome o;
    o.status = status;
    o.http_status = http;
    return o;
}

TEST(WorthRetrying, OnlyTransportTimeoutsTooManyAndServerErrors) {
    struct Case {
        OmbrelDictraStatus status;
        long http;
        bool retry;
        bool success;
    };
    // Retry and success are separate columns because an outcome can be neither: a 302, a 404 or a
    // FileError is a final failure. No row has both set.
    const Case cases[] = {
        {OmbrelDictraStatus::Ok, 200, false, true},
        {OmbrelDictraStatus::Ok, 204, false, true},
        {OmbrelDictraStatus::Ok, 302, false, false},
        {OmbrelDictraStatus::Ok, 400, false, false},
        {OmbrelDictraStatus::Ok, 404, false, false},
        {OmbrelDictraStatus::Ok, 429, true, false},
        {OmbrelDictraStatus::Ok, 500, true, false},
        {OmbrelDictraStatus::Ok, 503, true, false},
        {OmbrelDictraStatus::Ok, 599, true, false},
        {OmbrelDictraStatus::TransportError, 0, true, false},
        {OmbrelDictraStatus::Timeout, 0, true, false},
        {OmbrelDictraStatus::FileError, 0, false, false},
        {OmbrelDictraStatus::InvalidArgument, 0, false, false},
        {OmbrelDictraStatus::InternalError, 0, false, false},
    };
    for (const auto& c : cases) {
        const auto o = outcome(c.status, c.http);
        EXPECT_EQ(dictra_cli::worth_retrying(o), c.retry) << OmbrelDictraStatusName(c.status) << " " << c.http;
        EXPECT_EQ(dictra_cli::is_success(o), c.success) << OmbrelDictraStatusName(c.status) << " " << c.http;
    }
}

TEST(Backoff, CeilingDoublesFromHalfASecondUpToThirty) {
    const Backoff backoff;
    // The ceiling is 0.5 * 2^retry seconds, capped at 30: retry 5 gives 16, and retry 6 would give
    // 32 but is cut to 30. Retry 1000 checks that the cap still holds when the power is huge.
    const std::pair<int, double> cases[] = {{0, 0.5},  {1, 1.0},  {2, 2.0},    {5, 16.0},
                                            {6, 30.0}, {7, 30.0}, {1000, 30.0}};
    for (const auto& [retry, ceiling] : cases) EXPECT_DOUBLE_EQ(backoff.ceiling(retry), ceiling) << retry;
}

TEST(Backoff, FullJitterSpansZeroToTheCeiling) {
    const Backoff backoff;
    std::mt19937_64 random(42);
    for (int retry : {0, 3, 10}) {
        // The ceiling is in seconds and the delays in milliseconds: retries 0, 3 and 10 give 500,
        // 4000 and 30000.
        const auto ceiling = std::chrono::milliseconds(static_cast<long long>(backoff.ceiling(retry) * 1000));
        auto low = ceiling, high = std::chrono::milliseconds(0);
        for (int i = 0; i < 2000; ++i) {
            const auto d = backoff.delay(retry, random);
            ASSERT_GE(d.count(), 0);
            ASSERT_LE(d, ceiling);
            low = std::min(low, d);
            high = std::max(high, d);
        }
        // Full jitter: draws near both ends, not a fixed or half-jittered delay.
        EXPECT_LT(low, ceiling / 10) << retry;
        // For the 500 ms ceiling, some draw must fall below 50 and another exceed 450. With 2000
        // uniform draws, missing either tenth is practically impossible, and the fixed seed keeps
        // the draws the same from run to run of one build.
        EXPECT_GT(high, ceiling * 9 / 10) << retry;
    }
}

TEST(RateLimiter, StartsAreSpacedOneIntervalApartWhateverTheCallers) {
    RateLimiter limiter(20.0);  // one start every 50 ms
    // A made-up time one hour past the clock's epoch, and so later than a default-constructed time
    // point.
    const auto t0 = RateLimiter::Clock::time_point() + std::chrono::hours(1);
    // Eight callers at once get eight consecutive slots.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(limiter.reserve(t0), t0 + std::chrono::milliseconds(50) * i) << i;
    // A caller after a quiet spell starts at once, and no burst is saved up.
    const auto later = t0 + std::chrono::seconds(10);
    // The eight slots ended at t0 + 350 ms, so more than 190 slots have gone unused by now. They
    // earn nothing: the second call still waits its 50 ms.
    EXPECT_EQ(limiter.reserve(later), later);
    EXPECT_EQ(limiter.reserve(later), later + std::chrono::milliseconds(50));
}

TEST(RateLimiter, NoLimitMeansNow) {
    // A rate of 0 switches spacing off; it must not be taken as an endless interval between
    // starts.
    RateLimiter limiter(0);
    const auto t0 = RateLimiter::Clock::time_point() + std::chrono::hours(1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.reserve(t0), t0);
}

}  // namespace
