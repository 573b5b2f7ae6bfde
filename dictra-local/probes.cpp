/*
 * Turns a snapshot of the service's state into a readiness verdict with its reason, maps request
 * paths to probes, and fills plain-text answers along with the outcome noted for them.
 */
#include "probes.h"

#include "answers.h"

namespace dictra_local {

Readiness readiness(const ServiceState& s) {
    // The first reason that applies wins: a service that drains while still loading says
    // "draining".
    if (s.draining) return {false, "draining"};
    if (!s.loaded) return {false, "loading"};
    if (s.queue_full)
        return {false, "queue full: " + std::to_string(s.busy) + " of " + std::to_string(s.decoders) +
                           " decoders at work, " + std::to_string(s.waiting) + " of " + std::to_string(s.queue_limit) +
                           " requests waiting"};
    // Unsigned arithmetic: memory_used must not exceed memory_limit. With 1000 allowed and 900
    // used, a largest request of 100 still fits.
    if (s.memory_limit - s.memory_used < s.largest_request)
        return {false, "memory budget full: " + std::to_string(s.memory_used) + " of " +
                           std::to_string(s.memory_limit) + " bytes held, a request may need " +
                           std::to_string(s.largest_request)};
    return {true, "ready"};
}

// When the path is no probe, *probe keeps its old value.
bool probe_at(const std::string& path, Probe* probe) {
    if (path == "/healthz")
        *probe = Probe::Health;
    else if (path == "/readyz")
        *probe = Probe::Ready;
    else if (path == "/metrics")
        *probe = Probe::Metrics;
    else
        return false;
    return true;
}

void set_text_answer(Response& res, int status, const std::string& line) {
    res.status = status;
    note_of(res).outcome = status == 200 ? "ok" : "NotReady";
    res.content_type = "text/plain; charset=utf-8";
    res.body = line + "\n";
}

}  // namespace dictra_local
