// Segments as subtitles: SRT and WebVTT, written as a stream. Part of the
// audio component (OmbrelDictra::audio).
#pragma once

#include <cstddef>
#include <string>

#include "ombrel_dictra/segment.h"
#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

// How much text one cue shows: lines of at most max_line_chars characters
// (Unicode code points), at most max_lines of them. Zero counts as one.
struct CueSettings {
    std::size_t max_line_chars = 42;
    std::size_t max_lines = 2;
};

enum class SubtitleFormat { Srt, WebVtt };

// Writes cues one segment at a time, segments in time order; each call
// returns the text to append to the file (after header()).
//
// - Text: runs of white space and control characters become one space, bytes
//   that are not UTF-8 become U+FFFD. Lines break at spaces, inside a word
//   only when the word alone is longer than a line, never inside a character.
//   WebVTT escapes '&', '<' and '>' (so no "-->" either); SRT writes each
//   "-->" in the text as "->". A text cannot hold a blank line.
// - Several cues: a segment whose text needs more than max_lines lines gets
//   one cue per max_lines lines, its time divided between them in proportion
//   to the characters each shows. That is an estimate of when the words were
//   said, not a measurement.
// - Order: a cue never starts before the previous cue ended, so a segment
//   that overlaps the one before starts at its end. Every cue lasts at least
//   1 ms: a segment with less room than it has cues (no length, or ending
//   before the previous cue did) gets 1 ms a cue from the previous cue's end,
//   past its own end, rather than losing its text.
// - Failed segments and segments with no text give no cue.
// - Times: HH:MM:SS,mmm (SRT) or HH:MM:SS.mmm (WebVTT), hours of two digits
//   or more (100:00:00,000); a time before 0 is 0. SRT numbers cues from 1.
//
// Thread safety: one writer per file; writers share nothing. Errors: none.
class OMBREL_DICTRA_API SubtitleWriter {
public:
    explicit SubtitleWriter(SubtitleFormat format, CueSettings settings = {});

    // What the file starts with: "WEBVTT\n\n" for WebVTT, "" for SRT.
    std::string header() const;

    // The cues of one segment, each followed by a blank line; "" for none.
    std::string add(const Segment& segment);

private:
    SubtitleFormat format_;
    CueSettings settings_;
    long long next_number_ = 1;
    long long last_end_ms_ = 0;
};

}  // namespace audio
}  // namespace ombrel_dictra
