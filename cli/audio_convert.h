// A recording in the form the service takes: read from FFmpeg's decoder
// (mixed down, resampled and clipped there) and written as one 16-bit PCM
// WAV in a single string reserved up front, so that the peak memory is the
// converted recording and a few fixed buffers, whatever the source's size.
#pragma once

#include <string>

#include "detect.h"
#include "ombrel_dictra/audio_decoder.h"

namespace dictra_cli {

struct Conversion {
    std::string wav;         // the whole WAV file
    long long audio_ms = 0;  // its length
    unsigned rate = 0;       // of the WAV
};

// Decodes the rest of the recording open in `decoder` into `out`, at the
// decoder's output rate. A recording that ends before its header says (a
// cut FLAC), that fails to decode or that holds no samples is refused
// (DecodeError / EmptyAudio), with the decoder's reason.
bool convert_recording(ombrel_dictra::audio::AudioDecoder& decoder, Conversion& out, Refusal& refusal);

}  // namespace dictra_cli
