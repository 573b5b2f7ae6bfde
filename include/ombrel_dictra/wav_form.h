// The form the service takes a converted recording in: a canonical mono
// 16-bit PCM WAV. Part of the audio component (OmbrelDictra::audio).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

// A float sample in [-1, 1] as 16-bit PCM: beyond full scale it is clipped,
// never wrapped; NaN is silence.
OMBREL_DICTRA_API std::int16_t to_pcm16(float sample);

// The canonical 44-byte header of a mono 16-bit PCM WAV whose data chunk
// holds data_bytes.
OMBREL_DICTRA_API std::string mono_pcm16_wav_header(unsigned rate, std::uint32_t data_bytes);

// A whole WAV file of `count` samples at `rate`. Thread safety: a pure
// function. Errors: none; count must stay below 2^31 samples (a RIFF chunk's
// size is 32 bits), which a piece of a recording always does.
OMBREL_DICTRA_API std::string mono_pcm16_wav(unsigned rate, const std::int16_t* samples, std::size_t count);

}  // namespace audio
}  // namespace ombrel_dictra
