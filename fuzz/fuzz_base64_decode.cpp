// base64_decode against outside text, and base64_encode/base64_decode as a pair.
//
// 1. Round trip: the input bytes encode to 4 * ceil(n / 3) alphabet characters
//    ("=" only as trailing pad) that decode back to exactly the input.
// 2. The input as text (NULs and all): decoding into a heap buffer of exactly
//    (3 * length + 3) / 4 bytes stays inside it, and count and bytes follow
//    the documented rules for malformed text, computed here independently.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "encrypt.h"
#include "fuzz_check.h"

namespace {

using ombrel_fuzz::base64_index;

void check_round_trip(const std::uint8_t* data, std::size_t size) {
    const std::string text = base64_encode(data, static_cast<unsigned int>(size));
    FUZZ_CHECK(text.size() == (size + 2) / 3 * 4);
    const std::size_t pad = size % 3 == 0 ? 0 : 3 - size % 3;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (i + pad >= text.size())
            FUZZ_CHECK(c == '=');
        else
            FUZZ_CHECK(base64_index(c) >= 0);
    }

    const std::size_t room = (3 * text.size() + 3) / 4;
    auto buffer = std::make_unique<unsigned char[]>(room);
    const int count = base64_decode(text, buffer.get());
    FUZZ_CHECK(count >= 0 && static_cast<std::size_t>(count) == size);
    FUZZ_CHECK(size == 0 || std::memcmp(buffer.get(), data, size) == 0);
}

// What the header promises for any text: returns the byte count, and for each
// byte whether it is defined (both characters it is made of are in the
// alphabet) and, if so, its value.
struct Expected {
    std::string bytes;
    std::string defined;  // 1 where bytes[i] is meaningful
};

Expected reference_decode(const char* text, std::size_t length) {
    // The text ends at its first NUL.
    const void* nul = std::memchr(text, '\0', length);
    const std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : length;
    Expected out;
    for (std::size_t start = 0; start < n; start += 4) {
        // Characters of this group that carry data: up to four, cut at the
        // end of the text or at "=" in the third or fourth position.
        std::size_t used = 0;
        bool stop = false;
        while (used < 4) {
            if (start + used >= n) {
                stop = true;
                break;
            }
            if (used >= 2 && text[start + used] == '=') {
                stop = true;
                break;
            }
            ++used;
        }
        // k characters give k - 1 bytes; byte j is made of characters j and j + 1.
        for (std::size_t j = 0; j + 1 < used; ++j) {
            const int a = base64_index(static_cast<unsigned char>(text[start + j]));
            const int b = base64_index(static_cast<unsigned char>(text[start + j + 1]));
            if (a < 0 || b < 0) {
                out.bytes += '\0';
                out.defined += '\0';
                continue;
            }
            // Character j holds bits 6j..6j+5 of the 24-bit group, byte j bits 8j..8j+7.
            const unsigned pair = (static_cast<unsigned>(a) << 6) | static_cast<unsigned>(b);  // 12 bits
            const unsigned shift = 4 - 2 * static_cast<unsigned>(j);                           // 4, 2, 0
            out.bytes += static_cast<char>((pair >> shift) & 0xFF);
            out.defined += '\1';
        }
        if (stop) break;
    }
    return out;
}

void check_arbitrary_text(const std::uint8_t* data, std::size_t size) {
    // The string object itself is on the heap and holds no spare capacity, so
    // a read past its end (short strings live inside the object) is caught.
    const auto text = std::make_unique<const std::string>(reinterpret_cast<const char*>(data), size);
    const std::size_t room = (3 * size + 3) / 4;
    auto buffer = std::make_unique<unsigned char[]>(room);
    const int count = base64_decode(*text, buffer.get());

    const Expected expected = reference_decode(text->data(), size);
    FUZZ_CHECK(count >= 0 && static_cast<std::size_t>(count) == expected.bytes.size());
    FUZZ_CHECK(static_cast<std::size_t>(count) <= room);
    for (std::size_t i = 0; i < expected.bytes.size(); ++i) {
        if (expected.defined[i]) FUZZ_CHECK(buffer[i] == static_cast<unsigned char>(expected.bytes[i]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_round_trip(data, size);
    check_arbitrary_text(data, size);
    return 0;
}
