#include "decode_wav_length.h"

#include <cstring>

#include "decode_input.h"

namespace ombrel_dictra {
namespace audio {
namespace detail {

namespace {

// LIST, fact, bext, JUNK...: a real file has a handful before its data.
constexpr int kMaxChunks = 64;

std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

std::int64_t wav_data_end(const InputFile& file) {
    unsigned char head[12];
    if (!file.read_at(0, head, sizeof head) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return -1;
    std::int64_t at = 12;
    for (int i = 0; i < kMaxChunks; ++i) {
        unsigned char chunk[8];
        if (!file.read_at(at, chunk, sizeof chunk)) return -1;
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (size == 0 || size == 0xFFFFFFFFu) return -1;
            return at + 8 + size;
        }
        at += 8 + static_cast<std::int64_t>(size) + (size & 1);  // chunks are padded to even sizes
    }
    return -1;
}

}  // namespace detail
}  // namespace audio
}  // namespace ombrel_dictra
