// A recording in the form the service takes: decoded piece by piece, mixed
// down to mono, resampled and written as one 16-bit PCM WAV in a single
// string reserved up front, so that the peak memory is the converted
// recording and a few fixed buffers, whatever the source's size.
#pragma once

#include <cstdint>
#include <string>

#include "audio_file.h"
#include "ombrel_dictra/audio_decoder.h"

namespace dictra_cli {

// 8000 for "8k", 16000 for "16k"; with "auto", 8000 for sources at 8000 Hz
// and below, else 16000.
unsigned target_rate_for(const AudioHeader& header, const std::string& engine_option);

// A float sample in [-1, 1] as 16-bit PCM: beyond full scale it is clipped,
// never wrapped; NaN is silence.
std::int16_t to_pcm16(float sample);

// The canonical 44-byte header of a mono 16-bit PCM WAV.
std::string mono_pcm16_wav_header(unsigned rate, std::uint32_t data_bytes);

struct Conversion {
    std::string wav;                 // the whole WAV file
    std::int64_t source_frames = 0;  // samples per channel decoded from the source
    unsigned rate = 0;               // of the WAV
};

// Decodes the rest of `recording` into `out`. A recording that ends before
// its header says (a cut FLAC), that fails to decode or that holds no
// samples is refused (DecodeError / EmptyAudio).
bool convert_recording(OpenRecording& recording, unsigned target_rate, Conversion& out, Refusal& refusal);

// The same from FFmpeg's decoder (already open at the rate it converts to).
bool convert_decoded(ombrel_dictra::audio::AudioDecoder& decoder, Conversion& out, Refusal& refusal);

}  // namespace dictra_cli
