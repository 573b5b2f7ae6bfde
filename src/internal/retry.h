// The retry policy's rules: which outcomes are tried again and how long to
// pause before the next attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "ombrel_dictra/status.h"

class OmbrelDictraApi;

namespace ombrel_dictra {
namespace internal {

struct RetryPolicy {
    int attempts = 1;  // 1: nothing retried
    std::chrono::milliseconds first_pause{200};
    std::chrono::milliseconds longest_pause{5000};
};

// Whether SetRetryPolicy accepts these values.
bool valid_retry_policy(int attempts, std::chrono::milliseconds first_pause, std::chrono::milliseconds longest_pause);

// TransportError, Timeout, and answers with HTTP status 429 or 5xx.
bool worth_retrying(OmbrelDictraStatus status, long http_status);

class CancelSignal;

// Where a submission's retry pauses come from: the jitter's random draw and
// the wait itself. Empty members use the real ones (a per-thread generator,
// a wait that Cancel ends early); a test puts in its own so that it can
// assert the pause drawn and waited without a clock or a guess.
struct RetryTiming {
    // A uniform draw from [0, ceiling] milliseconds, ceiling > 0.
    std::function<std::int64_t(std::int64_t ceiling)> draw;
    // Waits for pause; false when a cancel came first.
    std::function<bool(CancelSignal& cancel, std::chrono::milliseconds pause)> wait;
};

// The pause after failed attempt k (1, 2, ...): uniform in
// [0, min(longest, first * 2^(k-1))] (full jitter), from timing.draw.
std::chrono::milliseconds jittered_pause(const RetryPolicy& policy, int failed_attempt, const RetryTiming& timing = {});

// The retry pause as timing says: its wait, or cancel's own.
bool wait_out_pause(const RetryTiming& timing, CancelSignal& cancel, std::chrono::milliseconds pause);

// Gives client (and the pools and copies made from it afterwards) this
// timing for its retry pauses.
void set_retry_timing(OmbrelDictraApi& client, RetryTiming timing);

}  // namespace internal
}  // namespace ombrel_dictra
