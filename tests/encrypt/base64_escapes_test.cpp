// The body's length from a recording's bytes alone: base64_escapes must be
// the number of '+', '/' and '=' in base64_encode's text (the public encoder,
// itself checked against published vectors), on every CPU path.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base64_encoding.h"
#include "encrypt.h"

namespace {

std::size_t escapes_in_text(const std::vector<unsigned char>& bytes) {
    const std::string text = base64_encode(bytes.data(), static_cast<unsigned int>(bytes.size()));
    std::size_t count = 0;
    for (const char c : text) count += c == '+' || c == '/' || c == '=';
    return count;
}

// Every length up to 200 (each tail and the unrolled loop's seams), and
// longer ones; random bytes, bytes of '+' and '/' only (0xFB, 0xFF), and
// bytes whose upper five bits are set (every character near 62).
TEST(Base64Escapes, CountsTheEscapedCharactersOfTheText) {
    std::mt19937_64 rng(62);
    for (int trial = 0; trial < 800; ++trial) {
        const std::size_t n = trial <= 200 ? static_cast<std::size_t>(trial) : rng() % 20000;
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<unsigned char> bytes(n + 1);  // + 1: data() is never null
            for (auto& b : bytes)
                b = static_cast<unsigned char>(kind == 0   ? rng()
                                               : kind == 1 ? (rng() & 1 ? 0xFF : 0xFB)
                                                           : 0xF8 | (rng() & 7));
            bytes.resize(n);
            SCOPED_TRACE("length " + std::to_string(n) + ", kind " + std::to_string(kind));
            const std::size_t expected = n == 0 ? 0 : escapes_in_text(bytes);
            EXPECT_EQ(ombrel_encrypt_detail::base64_escapes(bytes.data(), n), expected);
            EXPECT_EQ(ombrel_encrypt_detail::base64_escapes_any_cpu(bytes.data(), n), expected);
#if defined(OMBREL_AVX512_DISPATCH)
            if (ombrel_encrypt_detail::cpu_has_avx512_kernels()) {
                EXPECT_EQ(ombrel_encrypt_detail::base64_escapes_avx512(bytes.data(), n), expected);
            }
#endif
        }
    }
}

}  // namespace
