// A recording cut into the short pieces the service takes best, at the
// pauses between sentences, as it is decoded. Part of the audio component
// (OmbrelDictra::audio).
//
//   ombrel_dictra::audio::PauseSplitter splitter(16000, settings);
//   while (decoded more) {
//       splitter.push(block, count);
//       while (splitter.next(piece)) send(piece);
//   }
//   splitter.finish();
//   while (splitter.next(piece)) send(piece);
//
// Nothing here throws or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

// Auto    cut at the first pause of 0.7 s or more once a piece holds 5 s,
//         and where a piece would otherwise grow past max_piece_seconds, at
//         the best pause in reach (long, and late rather than early).
// Pauses  cut at every pause of min_pause_seconds or more, and where Auto
//         would.
// Never   one piece from the first speech to the last, however long (and
//         held whole until finish()): the caller decides whether that can
//         be sent.
// In every mode audio with no speech in it is never a piece: a recording of
// silence gives none, and a silence longer than a piece is left out. In Auto
// and Pauses a silence of 2 s or more always ends a piece and is left out
// but for the padding, and a sound with less than 150 ms of speech in it
// (a click, a knock) is no piece of its own: next to speech it is part of
// that piece.
enum class SplitMode { Auto, Pauses, Never };

struct SplitSettings {
    SplitMode mode = SplitMode::Auto;
    double max_piece_seconds = 30;   // no piece longer (Auto, Pauses)
    double min_pause_seconds = 0.5;  // Pauses: cut at every pause at least this long
    // Audio kept before and after the speech of a piece, never past the
    // middle of the pause next to it (nor before the recording's start or
    // after its end).
    double padding_seconds = 0.2;
};

struct Piece {
    long long start_ms = 0, end_ms = 0;  // in the recording's own timeline, padding included
    // The piece ends where there was no pause: a stretch of speech longer
    // than the limit was cut at its quietest moment near the limit, and the
    // next piece starts exactly there.
    bool forced = false;
    std::vector<std::int16_t> samples;  // the piece's audio, padding included
};

// Streaming: push samples as they are decoded and take each piece as soon as
// it is closed (once the pause after it has been heard, or when it reaches
// the limit). Memory stays about one piece plus a second whatever the
// recording's length (held_samples() <= held_samples_bound()), as long as
// the pieces are taken. One thread at a time.
class OMBREL_DICTRA_API PauseSplitter {
public:
    // rate is 8000 or 16000 (32000 and 48000 work too). Settings are taken in
    // whole milliseconds and brought into range: max_piece_seconds to at
    // least 1 s, the pause and the padding to at least 0. Pauses shorter
    // than 150 ms are gaps between words, never cuts.
    PauseSplitter(unsigned rate, const SplitSettings& settings);
    ~PauseSplitter();
    PauseSplitter(PauseSplitter&&) noexcept;
    PauseSplitter& operator=(PauseSplitter&&) noexcept;
    PauseSplitter(const PauseSplitter&) = delete;
    PauseSplitter& operator=(const PauseSplitter&) = delete;

    // False for a rate it cannot take, or once memory ran out: then it
    // takes no more samples and gives no more pieces.
    bool ok() const;

    void push(const std::int16_t* samples, std::size_t count);
    // The recording ended: what is left becomes its last pieces. Pushing
    // after finish() is ignored.
    void finish();
    // The next closed piece, in time order; false when none is ready now.
    bool next(Piece& piece);

    // Audio judged free of speech and left out of every piece so far.
    long long speech_free_ms() const;

    // Samples of the recording held now, not counting pieces ready for
    // next(), and the most that can be: about one piece and a second. Never
    // holds the whole recording (the bound is SIZE_MAX).
    std::size_t held_samples() const;
    std::size_t held_samples_bound() const;

private:
    struct OMBREL_DICTRA_LOCAL Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace audio
}  // namespace ombrel_dictra
