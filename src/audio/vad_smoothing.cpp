/*
 * Smooths frame verdicts in two stages: the first settles whether a burst is speech, the second
 * whether a gap is a pause. Each stage holds back the frames it cannot decide on yet and passes
 * them on in order, so frames leave through the queue in the order they came.
 */
#include "vad_smoothing.h"

namespace ombrel_dictra {
namespace audio {

void FrameSmoother::add(const FrameVerdict& verdict) {
    SmoothedFrame frame;
    frame.index = next_index_++;
    frame.speech = verdict.speech;
    frame.level_db = verdict.level_db;
    if (!frame.speech) {
        // The burst ended before its fifth frame, so it goes on as silence, ahead of the frame
        // that ended it. Clicks therefore lengthen a gap: 10 silent frames, 3 of click and 2
        // silent make a pause of 15.
        for (SmoothedFrame& click : burst_) {
            click.speech = false;
            settled_burst(click);
        }
        burst_.clear();
        in_speech_ = false;
        settled_burst(frame);
        return;
    }
    if (in_speech_) {
        settled_burst(frame);
        return;
    }
    burst_.push_back(frame);
    if (burst_.size() == kShortestSpeech) {
        in_speech_ = true;
        for (const SmoothedFrame& f : burst_) settled_burst(f);
        burst_.clear();
    }
}

// The second stage: frames whose speech is settled, in order.
void FrameSmoother::settled_burst(const SmoothedFrame& frame) {
    if (frame.speech) {
        // Speech came back within 14 frames, so the gap becomes speech; it is older than this
        // frame and goes out first.
        for (SmoothedFrame& breath : gap_) {
            breath.speech = true;
            settled(breath);
        }
        gap_.clear();
        heard_speech_ = true;
        in_pause_ = false;
        settled(frame);
        return;
    }
    // Silence before the first speech, or in a pause already known, has nothing to wait for.
    if (!heard_speech_ || in_pause_) {
        settled(frame);
        return;
    }
    gap_.push_back(frame);
    if (gap_.size() == kShortestPause) {
        in_pause_ = true;
        for (const SmoothedFrame& f : gap_) settled(f);
        gap_.clear();
    }
}

void FrameSmoother::finish() {
    // The burst goes first, through the second stage, because its frames are newer than the gap
    // and must join its end.
    for (SmoothedFrame& click : burst_) {
        click.speech = false;
        settled_burst(click);
    }
    burst_.clear();
    for (const SmoothedFrame& f : gap_) settled(f);
    gap_.clear();
}

bool FrameSmoother::next(SmoothedFrame& frame) {
    if (out_.empty()) return false;
    frame = out_.front();
    out_.pop_front();
    return true;
}

}  // namespace audio
}  // namespace ombrel_dictra
