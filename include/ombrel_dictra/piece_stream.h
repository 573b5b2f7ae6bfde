// A recording as the pieces it is sent in: decoded, converted to the
// service's form and split at pauses as it is read, so that the first piece
// is ready while the rest is still being decoded. Part of the audio
// component (OmbrelDictra::audio).
#pragma once

#include <memory>
#include <string>

#include "ombrel_dictra/audio_decoder.h"
#include "ombrel_dictra/pause_splitter.h"
#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

// One recording, read once, used by one thread at a time. Memory: the
// decoder's fixed buffers and the splitter's window (about one piece),
// whatever the recording's length. Errors come back as AudioError values.
class OMBREL_DICTRA_API PieceStream {
public:
    PieceStream();
    ~PieceStream();
    PieceStream(PieceStream&&) noexcept;
    PieceStream& operator=(PieceStream&&) noexcept;
    PieceStream(const PieceStream&) = delete;
    PieceStream& operator=(const PieceStream&) = delete;

    // target_rate as AudioDecoder::open takes it (0: by the source's rate).
    bool open(const std::string& path, unsigned target_rate, const SplitSettings& settings, AudioError& error);

    const AudioInfo& info() const;
    unsigned rate() const;  // of the pieces' samples

    // The next piece in time order. False at the end (error.kind empty) or
    // on a failure (error set: the pieces before it stand).
    bool next(Piece& piece, AudioError& error);

    // How much of the recording has been decoded so far; its whole length
    // once next() has returned false at the end.
    long long decoded_ms() const;

private:
    struct OMBREL_DICTRA_LOCAL Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace audio
}  // namespace ombrel_dictra
