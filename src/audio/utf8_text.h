// UTF-8 text as code points and back, for text that is counted and cut by
// character rather than by byte.
#pragma once

#include <string>
#include <string_view>

namespace ombrel_dictra {
namespace audio {

// The code points of text; each byte sequence that is not UTF-8 becomes U+FFFD.
std::u32string decode_utf8(std::string_view text);

// Appends c as UTF-8 (U+FFFD when c is no code point, e.g. a surrogate).
void append_utf8(std::string& out, char32_t c);

// Separates words: white space (except the no-break spaces) and control characters.
bool is_word_separator(char32_t c);

}  // namespace audio
}  // namespace ombrel_dictra
