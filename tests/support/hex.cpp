/*
 * Converts between bytes and hex text, high nibble first, so that 0xA5 is written as "a5".
 */
#include "hex.h"

#include <gtest/gtest.h>

namespace ombrel_test {

std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string to_hex(const std::string& bytes) {
    return to_hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string from_hex(const std::string& hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // A failed expectation does not stop the decoding; the loop below then drops the unpaired last
    // digit, so "abc" gives the single byte 0xAB.
    EXPECT_EQ(hex.size() % 2, 0u) << "odd hex length: " << hex;
    std::string out;
    // Comparing i + 1 with the size keeps both digits in range and avoids subtracting from an
    // unsigned zero when hex is empty.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            ADD_FAILURE() << "not hex: " << hex;
            // The caller gets the bytes decoded before the bad pair.
            return out;
        }
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

}  // namespace ombrel_test
