// The retry policy's rules: which outcomes are tried again and how long to
// pause before the next attempt.
#pragma once

#include <chrono>
#include <cstdint>

#include "OmbrelDictraApi.h"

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

// The pause after failed attempt k (1, 2, ...): uniform in
// [0, min(longest, first * 2^(k-1))] (full jitter).
std::chrono::milliseconds jittered_pause(const RetryPolicy& policy, int failed_attempt);

}  // namespace internal
}  // namespace ombrel_dictra
