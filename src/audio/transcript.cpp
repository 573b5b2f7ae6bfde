/*
 * Collects the answers to a recording's pieces by index and joins them into one transcript in
 * recording order, whatever order they arrived in. It does no locking of its own, so callers on
 * several threads must take turns.
 */
#include "ombrel_dictra/transcript.h"

#include <cstdio>

namespace ombrel_dictra {
namespace audio {

Stitcher::Stitcher(AnswerFields fields) : fields_(std::move(fields)) {}

void Stitcher::add(std::size_t index, long long start_ms, long long end_ms, bool forced,
                   const OmbrelDictraOutcome& outcome) {
    AnswerReading reading = read_outcome(outcome, fields_);
    Segment segment;
    segment.start_ms = start_ms;
    segment.end_ms = end_ms;
    segment.forced = forced;
    segment.ok = reading.ok;
    segment.text = std::move(reading.text);
    segment.error = std::move(reading.error);
    segment.attempts = outcome.attempts;
    add(index, segment);
}

void Stitcher::add(std::size_t index, const Segment& segment) {
    // Once the count is set, an index beyond it is dropped.
    if (counted_ && index >= count_) return;
    // Both vectors grow together, leaving gaps marked as not there: index 3 arriving first makes
    // four slots with only the last filled.
    if (index >= have_.size()) {
        have_.resize(index + 1, false);
        segments_.resize(index + 1);
    }
    // The first answer for an index stays and a repeat is ignored, so in_ counts distinct pieces.
    if (have_[index]) return;
    segments_[index] = segment;
    have_[index] = true;
    ++in_;
}

void Stitcher::set_piece_count(std::size_t count) {
    counted_ = true;
    count_ = count;
}

// Before the count is set this is false, however many pieces are in.
bool Stitcher::complete() const { return counted_ && in_ == count_; }

// Can be asked for early: pieces that have not arrived are passed over, and "of N" in the error
// counts those that have. One failure among three gives "PiecesFailed: 1 of 3 pieces failed: " and
// then its times and error.
Transcript Stitcher::result() const {
    Transcript t;
    std::size_t failed = 0;
    std::string failures;
    for (std::size_t i = 0; i < segments_.size() && (!counted_ || i < count_); ++i) {
        if (!have_[i]) continue;
        const Segment& s = segments_[i];
        t.segments.push_back(s);
        t.attempts += s.attempts;
        if (s.ok) {
            // A piece with no words stays in the segments but adds no second space to the text.
            if (s.text.empty()) continue;
            if (!t.text.empty()) t.text += ' ';
            t.text += s.text;
        } else {
            ++failed;
            if (!failures.empty()) failures += "; ";
            failures += clock_time(s.start_ms) + "-" + clock_time(s.end_ms) + " " + s.error;
        }
    }
    if (failed > 0) {
        t.ok = false;
        t.error = "PiecesFailed: " + std::to_string(failed) + " of " + std::to_string(t.segments.size()) +
                  (t.segments.size() == 1 ? " piece failed: " : " pieces failed: ") + failures;
    }
    return t;
}

std::string clock_time(long long ms) {
    // A negative time would put minus signs inside the fields. 3723004 ms gives 01:02:03.004.
    if (ms < 0) ms = 0;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  ms % 1000);
    return text;
}

}  // namespace audio
}  // namespace ombrel_dictra
