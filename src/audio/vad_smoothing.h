// Frame verdicts made into speech and pauses: a burst of speech shorter than
// 50 ms is a click, not speech, and a gap in speech shorter than 150 ms is a
// breath between words, not a pause. Each frame comes out once both are
// settled for it, at most 18 frames after it went in.
#pragma once

#include <cstddef>
#include <deque>
#include <vector>

#include "vad_detector.h"

namespace ombrel_dictra {
namespace audio {

struct SmoothedFrame {
    long long index = 0;  // from the recording's first frame
    bool speech = false;
    float level_db = 0;
};

class FrameSmoother {
public:
    static constexpr std::size_t kShortestSpeech = 5;  // frames
    static constexpr std::size_t kShortestPause = 15;  // frames
    static constexpr std::size_t kMostHeld = kShortestSpeech - 1 + kShortestPause - 1;

    void add(const FrameVerdict& verdict);
    // The recording ended: every frame held comes out (a burst cut short
    // by the end is a click; a gap the end cuts short is silence).
    void finish();
    bool next(SmoothedFrame& frame);
    std::size_t held() const { return burst_.size() + gap_.size(); }

private:
    void settled_burst(const SmoothedFrame& frame);
    void settled(const SmoothedFrame& frame) { out_.push_back(frame); }

    long long next_index_ = 0;
    // Speech frames not yet known to be more than a click.
    std::vector<SmoothedFrame> burst_;
    bool in_speech_ = false;
    // Silent frames after speech not yet known to be a pause.
    std::vector<SmoothedFrame> gap_;
    bool heard_speech_ = false;
    bool in_pause_ = false;
    std::deque<SmoothedFrame> out_;
};

}  // namespace audio
}  // namespace ombrel_dictra
