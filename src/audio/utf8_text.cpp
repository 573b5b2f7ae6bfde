#include "utf8_text.h"

#include <unictype.h>
#include <unistr.h>

#include <cstdint>

namespace ombrel_dictra {
namespace audio {

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        ucs4_t c = 0;
        // Gives U+FFFD and the length of the bad sequence when it is not UTF-8.
        const int length = u8_mbtouc(&c, s, left);
        out += static_cast<char32_t>(c);
        s += length;
        left -= static_cast<std::size_t>(length);
    }
    return out;
}

void append_utf8(std::string& out, char32_t c) {
    std::uint8_t bytes[6];
    int length = u8_uctomb(bytes, static_cast<ucs4_t>(c), sizeof bytes);
    if (length <= 0) length = u8_uctomb(bytes, 0xFFFD, sizeof bytes);
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

bool is_word_separator(char32_t c) {
    if (c == 0x00A0 || c == 0x2007 || c == 0x202F) return false;  // no-break spaces hold words together
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || uc_is_property_white_space(static_cast<ucs4_t>(c));
}

}  // namespace audio
}  // namespace ombrel_dictra
