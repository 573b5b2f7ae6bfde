// A long recording's result, stitched from the answers to its pieces: the
// text, and a segment per piece with its times in the recording's own
// timeline. Part of the audio component (OmbrelDictra::audio).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ombrel_dictra/answer_fields.h"
#include "ombrel_dictra/outcome.h"
#include "ombrel_dictra/segment.h"
#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

struct Transcript {
    bool ok = true;                 // every piece was answered with a 2xx
    std::string text;               // the ok pieces' texts in time order, joined by single spaces
    std::vector<Segment> segments;  // one per piece, in time order
    // When a piece failed: "PiecesFailed: 2 of 9 pieces failed:" and each
    // failed piece's times and reason ("00:01:30.000-00:02:00.000
    // HTTPStatus: HTTP 503"), separated by "; ". The ok pieces' text stays.
    std::string error;
    int attempts = 0;  // requests over all pieces, retries included
};

// Collects the outcomes of a recording's pieces, in any order, and makes
// the transcript once every piece is in.
//
// Thread safety: one object per recording, used under its owner's lock (a
// pool calls completions on several threads). Errors: none; an index past
// the count set, or one given twice, is ignored.
class OMBREL_DICTRA_API Stitcher {
public:
    explicit Stitcher(AnswerFields fields = {});

    // Piece `index` (0, 1, ... in time order) spans [start_ms, end_ms) and
    // ended with `outcome`.
    void add(std::size_t index, long long start_ms, long long end_ms, bool forced, const OmbrelDictraOutcome& outcome);
    // Piece `index` as an earlier run answered it (a resumed recording).
    void add(std::size_t index, const Segment& segment);
    // The recording has this many pieces in all (known once it has been read
    // to its end).
    void set_piece_count(std::size_t count);

    bool complete() const;
    std::size_t pieces_in() const { return in_; }
    Transcript result() const;

private:
    AnswerFields fields_;
    std::vector<Segment> segments_;
    std::vector<bool> have_;
    std::size_t in_ = 0;
    std::size_t count_ = 0;
    bool counted_ = false;
};

// "01:02:03.456": the times in a transcript's error.
OMBREL_DICTRA_API std::string clock_time(long long ms);

}  // namespace audio
}  // namespace ombrel_dictra
