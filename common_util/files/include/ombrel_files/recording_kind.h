// What a recording's first bytes say it is. Only the signatures: whether
// the rest decodes is the decoder's to find out.
#pragma once

#include "ombrel_files/byte_source.h"

namespace ombrel_dictra {
namespace files {

enum class RecordingKind {
    Unknown,
    Wav,   // a RIFF/WAVE header (not RF64)
    Mp3,   // MPEG audio layer III frames, after an ID3v2 tag and zero padding if any
    Ogg,   // an Ogg page ("OggS")
    Flac,  // "fLaC", after an ID3v2 tag if any
};

struct RecordingSniff {
    RecordingKind kind = RecordingKind::Unknown;
    unsigned wave_format_tag = 0;  // for Wav: the fmt chunk's tag, 0 when it has none among its first chunks
};

RecordingSniff sniff_recording(const ByteSource& bytes);

// MP3 decoders resynchronise on anything that looks like a frame, so random
// bytes can "decode" to noise. A real MP3 starts (after an ID3v2 tag and any
// zero padding) with a layer III frame header that a second one of the same
// MPEG version and sample rate follows, or is that single, whole frame.
// Layers I and II (.mp1, .mp2) are not MP3: a service that takes "mp3"
// decodes layer III.
bool is_mpeg_layer3_stream(const ByteSource& bytes);

}  // namespace files
}  // namespace ombrel_dictra
