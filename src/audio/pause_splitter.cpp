/*
 * Cuts a stream of 16-bit samples into pieces at its pauses. Samples collect in a window; each
 * full frame goes through the voice detector and the smoother to the cut plan, which answers with
 * bounds in samples, and the audio between them is copied from the window into a queue. Samples
 * the plan no longer needs are then dropped, which keeps memory bounded unless the mode is Never.
 * Push any amounts, call finish() once at the end, and take pieces with next() at any time.
 */
#include "ombrel_dictra/pause_splitter.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <new>

#include "splitter_plan.h"
#include "splitter_window.h"
#include "vad_detector.h"
#include "vad_smoothing.h"

namespace ombrel_dictra {
namespace audio {

namespace {

// Whole milliseconds in [low, high]; NaN is low.
long long milliseconds(double seconds, double low, double high) {
    // Written as a negation because every comparison with NaN is false: NaN lands here and becomes
    // low.
    if (!(seconds >= low)) seconds = low;
    if (seconds > high) seconds = high;
    return std::llround(seconds * 1000);
}

// At 16000 Hz a frame is 160 samples and a millisecond 16, so a padding of 0.2 s becomes 3200
// samples. The shortest pause is counted in frames and rounded up: 305 ms gives (305 + 9) / 10 =
// 31 frames.
CutRules rules_for(unsigned rate, const SplitSettings& settings) {
    CutRules rules;
    rules.mode = settings.mode;
    rules.frame = rate / 100;
    rules.ms = rate / 1000;
    rules.max_piece = milliseconds(settings.max_piece_seconds, 1, 86400) * rules.ms;
    rules.padding = milliseconds(settings.padding_seconds, 0, 3600) * rules.ms;
    rules.min_pause = (milliseconds(settings.min_pause_seconds, 0, 3600) + 9) / 10;
    return rules;
}

}  // namespace

// rules must stay declared before plan, since members are initialised in that order and plan is
// built from rules.
struct PauseSplitter::Impl {
    Impl(unsigned rate, const SplitSettings& settings) : rules(rules_for(rate, settings)), plan(rules) {}

    void feed(const std::int16_t* samples, std::size_t count);
    void take_pieces();

    CutRules rules;
    VoiceDetector detector;
    FrameSmoother smoother;
    CutPlan plan;
    SampleWindow window;
    long long detected = 0;  // frames through the detector
    long long sent = 0;      // samples in pieces
    bool ok = false;
    bool finished = false;
    std::deque<Piece> ready;
};

void PauseSplitter::Impl::feed(const std::int16_t* samples, std::size_t count) {
    while (count > 0) {
        // A frame at a time, so that a large push holds no more than a small one.
        const long long frame_end = (detected + 1) * rules.frame;
        // What the current frame still lacks: with 2 frames of 160 detected and the window ending
        // at 400, the frame ends at 480 and 80 samples fit.
        const std::size_t room = static_cast<std::size_t>(frame_end - window.end());
        const std::size_t n = std::min(room, count);
        window.append(samples, n);
        samples += n;
        count -= n;
        // The input ran out inside a frame; its samples stay in the window and the next push
        // completes it.
        if (window.end() < frame_end) break;
        smoother.add(detector.frame(window.at(detected * rules.frame)));
        ++detected;
        take_pieces();
    }
}

// Moves all the smoother has settled into the plan, then copies out each closed piece. The copies
// must come before the drop at the end, which may discard their samples.
void PauseSplitter::Impl::take_pieces() {
    SmoothedFrame frame;
    while (smoother.next(frame)) plan.add(frame);
    PieceBounds bounds;
    while (plan.next(bounds)) {
        Piece piece;
        piece.start_ms = bounds.start / rules.ms;
        piece.end_ms = bounds.end / rules.ms;
        piece.forced = bounds.forced;
        const std::int16_t* from = window.at(bounds.start);
        piece.samples.assign(from, from + (bounds.end - bounds.start));
        sent += bounds.end - bounds.start;
        ready.push_back(std::move(piece));
    }
    // The frame being filled is never dropped: the detector reads it whole.
    window.drop_before(std::min(plan.keep_from(), detected * rules.frame));
}

PauseSplitter::PauseSplitter(unsigned rate, const SplitSettings& settings) {
    try {
        impl_ = std::make_unique<Impl>(rate, settings);
        // With a multiple of 1000 Hz, a millisecond and a frame are whole numbers of samples, so
        // the times in pieces are exact.
        impl_->ok = rate % 1000 == 0 && impl_->detector.open(rate);
    } catch (const std::bad_alloc&) {
        impl_.reset();
    }
}

PauseSplitter::~PauseSplitter() = default;
PauseSplitter::PauseSplitter(PauseSplitter&&) noexcept = default;
PauseSplitter& PauseSplitter::operator=(PauseSplitter&&) noexcept = default;

bool PauseSplitter::ok() const { return impl_ && impl_->ok; }

// Running out of memory turns ok() false for good, and later pushes are ignored; pieces already
// queued can still be taken.
void PauseSplitter::push(const std::int16_t* samples, std::size_t count) {
    if (!ok() || impl_->finished || samples == nullptr) return;
    try {
        impl_->feed(samples, count);
    } catch (const std::bad_alloc&) {
        impl_->ok = false;
    }
}

void PauseSplitter::finish() {
    if (!ok() || impl_->finished) return;
    Impl& s = *impl_;
    s.finished = true;
    try {
        // A last frame cut short holds under 10 ms: silence, as far as pauses go.
        s.smoother.finish();
        // The frames the smoother held back must reach the plan before plan.finish(), which
        // expects all of them; the second call collects the piece that finish closes.
        s.take_pieces();
        s.plan.finish(s.window.end());
        s.take_pieces();
        // Empties the window, so that speech_free_ms() counts the tail too.
        s.window.drop_before(s.window.end());
    } catch (const std::bad_alloc&) {
        s.ok = false;
    }
}

bool PauseSplitter::next(Piece& piece) {
    if (!impl_ || impl_->ready.empty()) return false;
    piece = std::move(impl_->ready.front());
    impl_->ready.pop_front();
    return true;
}

// Samples that have left the window without going into a piece: 48000 dropped and 32000 sent at 16
// kHz make 1000 ms.
long long PauseSplitter::speech_free_ms() const {
    if (!impl_ || impl_->rules.ms == 0) return 0;
    return (impl_->window.begin() - impl_->sent) / impl_->rules.ms;
}

std::size_t PauseSplitter::held_samples() const { return impl_ ? impl_->window.size() : 0; }

std::size_t PauseSplitter::held_samples_bound() const {
    if (!impl_) return 0;
    // In this mode no pause or limit closes a piece, so the window can grow to the whole
    // recording.
    if (impl_->rules.mode == SplitMode::Never) return std::numeric_limits<std::size_t>::max();
    // The plan's window, the frames the smoother holds back, and the frame
    // being filled.
    const long long frames = static_cast<long long>(FrameSmoother::kMostHeld) + 1;
    return static_cast<std::size_t>(impl_->plan.most_held() + frames * impl_->rules.frame);
}

}  // namespace audio
}  // namespace ombrel_dictra
