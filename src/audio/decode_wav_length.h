// The length a WAV file's header promises. FFmpeg takes the file's own
// length when the data chunk runs past it, so a WAV cut short would decode
// without a word; this finds the data chunk's end as the header gives it.
#pragma once

#include <cstdint>

namespace ombrel_dictra {
namespace audio {
namespace detail {

class InputFile;

// Where the RIFF/WAVE data chunk ends by its header (its offset plus its
// size); -1 when the file is no RIFF/WAVE, has no data chunk within its
// first chunks, or gives no size (0 or 0xFFFFFFFF, as streaming writers do).
std::int64_t wav_data_end(const InputFile& file);

}  // namespace detail
}  // namespace audio
}  // namespace ombrel_dictra
