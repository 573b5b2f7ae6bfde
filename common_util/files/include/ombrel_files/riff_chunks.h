// The chunks of a RIFF/WAVE file, walked from its header: what FFmpeg does
// not keep (the fmt chunk's own format tag) or does not check (the length
// the data chunk promises).
#pragma once

#include <cstdint>
#include <optional>

#include "ombrel_files/byte_source.h"

namespace ombrel_dictra {
namespace files {

struct RiffChunk {
    std::uint64_t offset = 0;  // of its 8-byte header (id and size)
    std::uint32_t size = 0;    // as the header gives it
};

// True when the bytes start with a RIFF/WAVE header ("RIFF", a size,
// "WAVE"). RF64 is not RIFF: its sizes live elsewhere.
bool is_riff_wave(const ByteSource& bytes);

// The first chunk with this four-character id among a RIFF/WAVE file's
// first 64 (LIST, fact, bext, JUNK...: a real file has a handful before its
// data); nullopt when the bytes are no RIFF/WAVE file or it is not there.
std::optional<RiffChunk> find_riff_chunk(const ByteSource& bytes, const char (&id)[5]);

// The fmt chunk's format tag (1 PCM, 3 float, 0xFFFE extensible...); 0 when
// there is no such chunk or it is too short to hold one.
unsigned wave_format_tag(const ByteSource& bytes);

// Where the data chunk ends by its header (its offset plus its size); -1
// when there is none, or it gives no size (0 or 0xFFFFFFFF, as streaming
// writers leave it).
std::int64_t wave_data_end(const ByteSource& bytes);

}  // namespace files
}  // namespace ombrel_dictra
