// Where the pieces of a recording begin and end, from its smoothed frames:
// the pause splitter's decisions, in samples, without the audio itself
// (PauseSplitter keeps the samples and cuts them where this says).
#pragma once

#include <deque>
#include <vector>

#include "ombrel_dictra/pause_splitter.h"
#include "vad_smoothing.h"

namespace ombrel_dictra {
namespace audio {

struct CutRules {
    SplitMode mode = SplitMode::Auto;
    long long frame = 160;    // samples in a frame (10 ms)
    long long ms = 16;        // samples in a millisecond
    long long max_piece = 0;  // samples
    long long padding = 0;    // samples, a whole number of milliseconds
    long long min_pause = 0;  // frames (Pauses)
};

struct PieceBounds {
    long long start = 0, end = 0;  // samples
    bool forced = false;
};

class CutPlan {
public:
    explicit CutPlan(const CutRules& rules) : rules_(rules) {}

    // Every frame in order from the first.
    void add(const SmoothedFrame& frame);
    // The recording ended after `samples` samples (all frames added).
    void finish(long long samples);
    // The pieces closed, in order.
    bool next(PieceBounds& piece);
    // No piece to come starts before this sample.
    long long keep_from() const;

    // The most samples from keep_from() to the end of the last frame added:
    // a piece reaching its limit in a pause waits for the padding after it.
    long long most_held() const { return rules_.max_piece + 2 * rules_.padding + rules_.frame; }

private:
    enum class State { Silence, Piece, Closing };
    struct Gap {
        long long from, to;  // frames: the pause is [from, to)
    };

    void step(const SmoothedFrame& frame);
    void in_silence(const SmoothedFrame& frame);
    void in_piece(const SmoothedFrame& frame);
    void in_closing(const SmoothedFrame& frame);
    void at_limit(long long frames);
    void begin_closing(long long pause_from, long long frames);
    void close(long long end, bool forced);
    void replay_from(long long index);
    long long middle(long long from, long long to) const;
    long long limit() const { return start_ + rules_.max_piece; }

    CutRules rules_;
    State state_ = State::Silence;
    long long frames_ = 0;         // frames stepped
    long long floor_ = 0;          // no piece starts before this sample
    long long silence_from_ = -1;  // the frame the silence began at, -1 before any piece
    long long start_ = 0;          // the open piece's first sample
    long long speech_end_ = 0;     // the frame after its last speech frame
    bool in_pause_ = false;
    bool follows_forced_ = false;      // the last piece closed was forced
    long long cut_from_ = 0;           // Closing: the frame its pause began at
    std::vector<Gap> gaps_;            // the open piece's closed pauses
    std::deque<SmoothedFrame> held_;   // the open piece's frames from its first speech
    std::deque<SmoothedFrame> input_;  // frames to step, those replayed after a cut first
    std::deque<PieceBounds> ready_;
};

}  // namespace audio
}  // namespace ombrel_dictra
