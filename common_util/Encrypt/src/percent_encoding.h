// Percent-encoding kernels shared by urlEncode and the request builder, which
// encodes large values straight into a pre-sized body without a temporary.
// Header-only so that it costs no exported symbol.
#pragma once

#include <cstddef>
#include <string>

namespace ombrel_encrypt_detail {

// 1 for the bytes that stay as they are: ASCII letters, digits and "-._~".
struct UnreservedTable {
    unsigned char keep[256];
    constexpr UnreservedTable() : keep() {
        for (int c = 0; c < 256; ++c) {
            keep[c] = ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~')
                          ? 1
                          : 0;
        }
    }
};
inline constexpr UnreservedTable kUnreserved{};
inline constexpr char kUpperHex[] = "0123456789ABCDEF";

// Length of the percent-encoded form of n bytes at p.
inline std::size_t percent_encoded_length(const char* p, std::size_t n) {
    std::size_t escaped = 0;
    for (std::size_t i = 0; i < n; ++i) escaped += 1u - kUnreserved.keep[static_cast<unsigned char>(p[i])];
    return n + 2 * escaped;
}

// Writes the percent-encoded form of n bytes at p to out, which must have room
// for percent_encoded_length(p, n) characters; returns the end of the output.
inline char* percent_encode_to(const char* p, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(p[i]);
        if (kUnreserved.keep[c]) {
            *out++ = static_cast<char>(c);
        } else {
            out[0] = '%';
            out[1] = kUpperHex[c >> 4];
            out[2] = kUpperHex[c & 15];
            out += 3;
        }
    }
    return out;
}

// Appends the percent-encoded form of n bytes at p to out, growing it once.
inline void percent_encode_append(const char* p, std::size_t n, std::string& out) {
    const std::size_t old = out.size();
    out.resize(old + percent_encoded_length(p, n));
    percent_encode_to(p, n, &out[0] + old);
}

}  // namespace ombrel_encrypt_detail
