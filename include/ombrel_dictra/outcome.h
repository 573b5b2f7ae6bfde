// What became of one submission, as a value.
#pragma once

#include <string>

#include "ombrel_dictra/abi.h"
#include "ombrel_dictra/status.h"
#include "ombrel_dictra/timings.h"
#include "ombrel_dictra_export.h"

// A plain value that owns everything in it (the answer's bytes, the
// messages): it stays valid after the client or pool that made it is gone,
// and may be moved to any thread. Submit, SubmitAudio and the pool make
// one for every submission, whatever became of it.
struct OMBREL_DICTRA_API OMBREL_DICTRA_OUTCOME_2_1 OmbrelDictraOutcome {
    OmbrelDictraStatus status = OmbrelDictraStatus::InternalError;
    long http_status = 0;  // the answer's HTTP status; 0 when none arrived
    std::string answer;    // the answer's body when status is Ok, else empty
    std::string message;   // what SendVoiceData prints for this outcome, without its line break; empty for Ok
    std::string detail;    // for people: what failed and why (the path and the system's reason, libcurl's text, ...)
    // Attempts made: one per try of the retry policy (whether or not its
    // request got out, e.g. a refused connection), plus the one silent
    // resend the client makes when a kept connection turns out to be closed
    // by the service (the service may have received that lost request too).
    // 0 when nothing was tried (a refused setting, an unreadable file, ...).
    int attempts = 0;
    OmbrelDictraTimings timings;
    bool ok() const { return status == OmbrelDictraStatus::Ok; }
};
