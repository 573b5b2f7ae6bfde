// Helpers shared by the fuzz targets: a check that stops the run with the
// failed condition, and small reference routines that the targets compare the
// library against. Plain C++17 so that the unit tests can replay the targets
// with any compiler.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// A property failure is a crash for libFuzzer, which then saves the input.
#define FUZZ_CHECK(cond)                                                                     \
    do {                                                                                     \
        if (!(cond)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                    \
        }                                                                                    \
    } while (0)

namespace ombrel_fuzz {

// Index of c in the base64 alphabet "A-Za-z0-9+/", or -1.
inline int base64_index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The bytes a form body may carry for a value: letters, digits and "-._~".
inline bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// True when text is what a strict percent-encoder may produce: only unreserved
// bytes and "%XY" with upper-case hex digits, and no escape of a byte that
// would have stayed as it is.
inline bool is_canonical_percent_encoding(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (is_unreserved(c)) continue;
        if (c != '%' || i + 2 >= text.size()) return false;
        const unsigned char h = static_cast<unsigned char>(text[i + 1]);
        const unsigned char l = static_cast<unsigned char>(text[i + 2]);
        const bool upper_hex_h = (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F');
        const bool upper_hex_l = (l >= '0' && l <= '9') || (l >= 'A' && l <= 'F');
        if (!upper_hex_h || !upper_hex_l) return false;
        if (is_unreserved(static_cast<unsigned char>(hex_value(h) * 16 + hex_value(l)))) return false;
        i += 2;
    }
    return true;
}

// application/x-www-form-urlencoded decoding of one value: "+" is a space and
// "%XY" (either case) is the byte XY. False for a "%" without two hex digits.
inline bool form_decode(const std::string& text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (text.size() - i < 3) return false;
            const int h = hex_value(static_cast<unsigned char>(text[i + 1]));
            const int l = hex_value(static_cast<unsigned char>(text[i + 2]));
            if (h < 0 || l < 0) return false;
            out += static_cast<char>(h * 16 + l);
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return true;
}

}  // namespace ombrel_fuzz
