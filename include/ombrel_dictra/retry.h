// The retry record: what the retry sink is told of each retry.
// The retry policy itself is set on the client (OmbrelDictraApi::SetRetryPolicy).
#pragma once

#include <chrono>
#include <string>

#include "ombrel_dictra/status.h"

// One retry, as the retry sink is told of it before the pause: the attempt
// that failed (1 for the first), why (the status, the HTTP status for an
// answer of 429 or 5xx, the outcome's message) and the pause before the next.
// The sink gets it by reference for the call's length only; it copies what
// it keeps.
struct OmbrelDictraRetry {
    int attempt = 0;
    OmbrelDictraStatus status = OmbrelDictraStatus::Ok;
    long http_status = 0;
    std::string message;
    std::chrono::milliseconds pause{0};
};
