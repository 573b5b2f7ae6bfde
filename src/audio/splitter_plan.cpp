#include "splitter_plan.h"

#include <algorithm>

namespace ombrel_dictra {
namespace audio {

namespace {

// Past a second every pause is a clear break: the later one is taken.
constexpr long long kLongPauseFrames = 100;

// A pause this long always ends the piece (Auto and Pauses): sending it is
// upload and recognition spent on nothing (DESIGN.md, "Cutting").
constexpr long long kWastedPauseFrames = 200;

// Auto: once a piece holds this much, the next pause between sentences ends
// it. dictra-local's recogniser loses words in pieces of several sentences
// (DESIGN.md, "Piece length and words").
constexpr long long kSettledPieceMs = 5000;
constexpr long long kSentencePauseFrames = 70;

// A piece with fewer speech frames than this is a noise (a click, a knock),
// not a word: it is not sent (DESIGN.md, "Cutting").
constexpr long long kLeastSpeechFrames = 15;

}  // namespace

void CutPlan::add(const SmoothedFrame& frame) {
    input_.push_back(frame);
    while (!input_.empty()) {
        const SmoothedFrame next = input_.front();
        input_.pop_front();
        step(next);
    }
}

void CutPlan::step(const SmoothedFrame& frame) {
    frames_ = std::max(frames_, frame.index + 1);
    switch (state_) {
        case State::Silence:
            in_silence(frame);
            break;
        case State::Piece:
            in_piece(frame);
            break;
        case State::Closing:
            in_closing(frame);
            break;
    }
}

long long CutPlan::middle(long long from, long long to) const {
    // A whole number of milliseconds, so that the times stay exact.
    const long long mid = (from + to) * rules_.frame / 2;
    return mid - mid % rules_.ms;
}

void CutPlan::in_silence(const SmoothedFrame& frame) {
    if (!frame.speech) return;
    long long start = std::max(frame.index * rules_.frame - rules_.padding, floor_);
    if (silence_from_ >= 0) start = std::max(start, middle(silence_from_, frame.index));
    state_ = State::Piece;
    start_ = start;
    speech_end_ = frame.index;
    in_pause_ = false;
    gaps_.clear();
    held_.clear();
    in_piece(frame);
}

void CutPlan::in_piece(const SmoothedFrame& frame) {
    held_.push_back(frame);
    if (frame.speech) {
        if (in_pause_) gaps_.push_back({speech_end_, frame.index});
        in_pause_ = false;
        speech_end_ = frame.index + 1;
    } else {
        in_pause_ = true;
        const long long pause = frame.index + 1 - speech_end_;
        const bool wasted = rules_.mode != SplitMode::Never && pause >= kWastedPauseFrames;
        const bool settled = rules_.mode == SplitMode::Auto && pause >= kSentencePauseFrames &&
                             speech_end_ * rules_.frame - start_ >= kSettledPieceMs * rules_.ms;
        if (wasted || settled || (rules_.mode == SplitMode::Pauses && pause >= rules_.min_pause)) {
            begin_closing(speech_end_, frame.index + 1);
            return;
        }
    }
    if (rules_.mode != SplitMode::Never && (frame.index + 1) * rules_.frame - start_ >= rules_.max_piece)
        at_limit(frame.index + 1);
}

// The piece has reached its longest: it ends at the best pause in it, or, in
// speech without one, at its quietest frame near the limit.
void CutPlan::at_limit(long long frames) {
    const long long span = rules_.max_piece;
    const Gap* best = nullptr;
    double best_score = -1;
    auto score = [&](const Gap& gap) {
        const double length = static_cast<double>(std::min(gap.to - gap.from, kLongPauseFrames));
        const double at = static_cast<double>(gap.from * rules_.frame - start_) / static_cast<double>(span);
        return length * (0.75 + 0.25 * std::clamp(at, 0.0, 1.0));
    };
    for (const Gap& gap : gaps_) {
        const double s = score(gap);
        if (s >= best_score) best = &gap, best_score = s;
    }
    const Gap open{speech_end_, frames};
    if (in_pause_ && score(open) >= best_score) {
        begin_closing(open.from, frames);
        return;
    }
    if (best != nullptr) {
        const Gap gap = *best;
        const long long mid = middle(gap.from, gap.to);
        close(std::min({gap.from * rules_.frame + rules_.padding, mid, limit()}), false);
        silence_from_ = gap.from;
        replay_from(gap.to);
        return;
    }
    // No pause: the quietest frame in the last fifth, the latest of equals.
    const long long earliest = start_ + span - span / 5;
    long long cut = -1;
    float quietest = 0;
    for (const SmoothedFrame& f : held_) {
        const long long at = f.index * rules_.frame;
        if (at <= start_ || at < earliest || at >= limit()) continue;
        if (cut < 0 || f.level_db <= quietest) cut = f.index, quietest = f.level_db;
    }
    if (cut < 0) cut = held_.back().index;
    close(cut * rules_.frame, true);
    silence_from_ = -1;  // the next piece starts at the cut itself
    replay_from(cut);
}

void CutPlan::begin_closing(long long pause_from, long long frames) {
    state_ = State::Closing;
    cut_from_ = pause_from;
    if ((frames - pause_from) * rules_.frame >= 2 * rules_.padding) {
        close(std::min(pause_from * rules_.frame + rules_.padding, limit()), false);
        silence_from_ = pause_from;
    }
}

void CutPlan::in_closing(const SmoothedFrame& frame) {
    if (!frame.speech) {
        if ((frame.index + 1 - cut_from_) * rules_.frame >= 2 * rules_.padding) {
            close(std::min(cut_from_ * rules_.frame + rules_.padding, limit()), false);
            silence_from_ = cut_from_;
        }
        return;
    }
    // Speech again before the padding was settled: the pause is short.
    const long long mid = middle(cut_from_, frame.index);
    close(std::min({cut_from_ * rules_.frame + rules_.padding, mid, limit()}), false);
    silence_from_ = cut_from_;
    in_silence(frame);
}

void CutPlan::close(long long end, bool forced) {
    // A piece that goes on from a forced cut is speech however short.
    long long speech = 0;
    for (const SmoothedFrame& f : held_)
        if (f.speech && f.index * rules_.frame < end) ++speech;
    if (forced || follows_forced_ || speech >= kLeastSpeechFrames) ready_.push_back({start_, end, forced});
    follows_forced_ = forced;
    state_ = State::Silence;
    floor_ = end;
    gaps_.clear();
}

// After a cut inside the window, its frames past the cut make the next piece.
void CutPlan::replay_from(long long index) {
    while (!held_.empty() && held_.back().index >= index) {
        input_.push_front(held_.back());
        held_.pop_back();
    }
    held_.clear();
}

void CutPlan::finish(long long samples) {
    const long long end = samples - samples % rules_.ms;
    switch (state_) {
        case State::Silence:
            break;
        case State::Piece: {
            long long last = in_pause_ ? speech_end_ * rules_.frame + rules_.padding : end;
            if (rules_.mode != SplitMode::Never) last = std::min(last, limit());
            close(std::min(last, end), false);
            break;
        }
        case State::Closing:
            close(std::min({cut_from_ * rules_.frame + rules_.padding, end, limit()}), false);
            break;
    }
    held_.clear();
    floor_ = std::max(floor_, end);
    frames_ = std::max(frames_, end / rules_.frame);
}

bool CutPlan::next(PieceBounds& piece) {
    while (!ready_.empty()) {
        piece = ready_.front();
        ready_.pop_front();
        if (piece.end > piece.start) return true;
    }
    return false;
}

long long CutPlan::keep_from() const {
    if (state_ != State::Silence) return start_;
    return std::max(floor_, frames_ * rules_.frame - rules_.padding);
}

}  // namespace audio
}  // namespace ombrel_dictra
