/*
 * Walks the chunks from byte 12, just past the RIFF/WAVE header, stepping from one 8-byte chunk
 * header to the next by the size each gives. The format tag and the data end are both looked up
 * this way, afresh on each call.
 */
#include "ombrel_files/riff_chunks.h"

#include <cstring>

namespace ombrel_dictra {
namespace files {

namespace {

constexpr int kMostChunks = 64;

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

bool is_riff_wave(const ByteSource& bytes) {
    unsigned char head[12];
    return bytes.read_at(0, head, sizeof head) && std::memcmp(head, "RIFF", 4) == 0 &&
           std::memcmp(head + 8, "WAVE", 4) == 0;
}

std::optional<RiffChunk> find_riff_chunk(const ByteSource& bytes, const char (&id)[5]) {
    if (!is_riff_wave(bytes)) return std::nullopt;
    std::uint64_t at = 12;
    for (int i = 0; i < kMostChunks; ++i) {
        unsigned char header[8];
        // A size that points past the end makes this read fail, which ends the walk.
        if (!bytes.read_at(at, header, sizeof header)) return std::nullopt;
        const std::uint32_t size = le32(header + 4);
        if (std::memcmp(header, id, 4) == 0) return RiffChunk{at, size};
        // The pad byte is not counted in size: a 7-byte chunk at 12 puts the next at 28.
        at += 8 + static_cast<std::uint64_t>(size) + (size & 1);  // chunks are padded to even sizes
    }
    return std::nullopt;
}

unsigned wave_format_tag(const ByteSource& bytes) {
    const std::optional<RiffChunk> fmt = find_riff_chunk(bytes, "fmt ");
    unsigned char tag[2];
    if (!fmt || fmt->size < 2 || !bytes.read_at(fmt->offset + 8, tag, sizeof tag)) return 0;
    return tag[0] | static_cast<unsigned>(tag[1]) << 8;
}

std::int64_t wave_data_end(const ByteSource& bytes) {
    const std::optional<RiffChunk> data = find_riff_chunk(bytes, "data");
    if (!data || data->size == 0 || data->size == 0xFFFFFFFFu) return -1;
    // This is the header's claim, not compared with bytes.size(), so it can lie past the real end.
    return static_cast<std::int64_t>(data->offset + 8 + data->size);
}

}  // namespace files
}  // namespace ombrel_dictra
