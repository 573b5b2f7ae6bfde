// The probes a supervisor asks dictra-local (GET or HEAD, unsigned, answered
// on the event loop from figures it already keeps, so a full decoder pool
// or queue does not delay them), in plain text:
//   /healthz  200 "ok": the process serves HTTP;
//   /readyz   200 "ready" while a request sent now would be taken; else 503
//             with the reason on one line: "loading", "draining", "queue
//             full: ...", "memory budget full: ...".
#pragma once

#include <cstddef>
#include <string>

#include "http_message.h"

namespace dictra_local {

// What readiness is decided on.
struct ServiceState {
    bool loaded = false;    // the decoders are loaded
    bool draining = false;  // a stop signal came
    bool queue_full = false;
    std::size_t decoders = 0;
    std::size_t busy = 0;
    std::size_t waiting = 0;
    std::size_t queue_limit = 0;
    std::size_t memory_used = 0;
    std::size_t memory_limit = 0;
    std::size_t largest_request = 0;  // what one request at --max-body may need of the budget
};

struct Readiness {
    bool ready = false;
    std::string reason;  // "ready", or why not
};

// Not ready while loading or draining, when the queue is full, or when the
// budget's free part is less than one request at --max-body may need (a
// larger request would be refused).
Readiness readiness(const ServiceState& state);

enum class Probe { Health, Ready, Metrics };
// The probe at this decoded path, if it is one.
bool probe_at(const std::string& path, Probe* probe);

// A short text/plain answer (a line of text and its newline).
void set_text_answer(Response& res, int status, const std::string& line);

}  // namespace dictra_local
