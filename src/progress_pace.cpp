/*
 * Limits how often a progress sink is called. A report that too_soon() refuses is dropped in
 * upload_at(), but upload_end() holds it so that finish(), called last, can still deliver it.
 */
#include "internal/progress_pace.h"

namespace ombrel_dictra {
namespace internal {

void ProgressPace::upload_at(std::int64_t sent, std::int64_t total) {
    if (!active() || sent == last_sent_) return;
    const auto now = std::chrono::steady_clock::now();
    if (too_soon(now)) return;
    call(sent, total, now);
}

void ProgressPace::upload_end(std::int64_t sent, std::int64_t total) {
    if (!active()) return;
    const auto now = std::chrono::steady_clock::now();
    if (too_soon(now)) {
        held_ = true;
        held_sent_ = sent;
        held_total_ = total;
        return;
    }
    call(sent, total, now);
}

void ProgressPace::finish() {
    if (active() && held_) call(held_sent_, held_total_, std::chrono::steady_clock::now());
}

void ProgressPace::call(std::int64_t sent, std::int64_t total, std::chrono::steady_clock::time_point now) {
    // The state changes before the sink runs, so a sink that throws still counts as called and a
    // held report goes out once only.
    called_ = true;
    held_ = false;
    last_call_ = now;
    last_sent_ = sent;
    // A sink that throws loses that call only.
    try {
        (*sink_)(sent, total);
    } catch (...) {
    }
}

}  // namespace internal
}  // namespace ombrel_dictra
