// One submission's calls of the progress sink, over all its attempts: at
// most one every kProgressGap (so at most 20 in any second), and the end of
// the last upload always told. An attempt's end that comes too soon after
// the call before it is held back, and told when the submission ends unless
// a later call took its place.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace ombrel_dictra {
namespace internal {

using ProgressSink = std::function<void(std::int64_t sent, std::int64_t total)>;

class ProgressPace {
public:
    static constexpr auto kProgressGap = std::chrono::milliseconds(51);

    explicit ProgressPace(const ProgressSink* sink) : sink_(sink) {}

    // While an upload runs: told when it moved and the gap has passed.
    void upload_at(std::int64_t sent, std::int64_t total);
    // An attempt's upload ended (its answer is in, or it failed).
    void upload_end(std::int64_t sent, std::int64_t total);
    // The submission ends: an end held back is told now.
    void finish();

private:
    bool active() const { return sink_ != nullptr && *sink_; }
    bool too_soon(std::chrono::steady_clock::time_point now) const {
        return called_ && now - last_call_ < kProgressGap;
    }
    void call(std::int64_t sent, std::int64_t total, std::chrono::steady_clock::time_point now);

    const ProgressSink* sink_;
    bool called_ = false;
    std::chrono::steady_clock::time_point last_call_{};
    std::int64_t last_sent_ = -1;
    bool held_ = false;  // an end waits for finish()
    std::int64_t held_sent_ = 0;
    std::int64_t held_total_ = 0;
};

}  // namespace internal
}  // namespace ombrel_dictra
