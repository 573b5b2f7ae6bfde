// base64_form_encode_to: the base64 text and that text percent-encoded in one
// pass must be base64_encode's text and urlEncode of it (the public encoders,
// themselves checked against published and python3-computed vectors), and it
// must write nothing past the room it documents; the same for each kernel
// this CPU runs (portable, AVX-512), and for each percent-encoding kernel of
// the text, in exactly the room percent_encoded_length gives.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base64_encoding.h"
#include "encrypt.h"

namespace {

using ombrel_encrypt_detail::base64_length;

constexpr std::size_t kGuard = 16;
constexpr char kGuardByte = static_cast<char>(0xA5);

struct FormKernel {
    const char* name;
    char* (*encode)(const unsigned char*, std::size_t, char*, char*);
    char* (*percent)(const char*, std::size_t, char*);
};

// The dispatching entry points and every kernel this CPU runs.
std::vector<FormKernel> kernels() {
    namespace d = ombrel_encrypt_detail;
    std::vector<FormKernel> all{{"dispatch", d::base64_form_encode_to, d::percent_encode_to},
                                {"portable", d::base64_form_encode_portable, d::percent_encode_any_cpu}};
#if defined(OMBREL_AVX512_DISPATCH)
    if (d::cpu_has_avx512_kernels()) all.push_back({"avx512", d::base64_form_encode_avx512, d::percent_encode_avx512});
#endif
    return all;
}

void expect_both_forms(const std::vector<unsigned char>& bytes) {
    const std::size_t n = bytes.size();
    const std::string text = base64_encode(bytes.data(), static_cast<unsigned int>(n));
    const std::string form = urlEncode(text);
    for (const FormKernel& kernel : kernels()) {
        SCOPED_TRACE(kernel.name);
        // Exactly the documented room for each output, then guard bytes.
        std::vector<char> text_out(base64_length(n) + kGuard, kGuardByte);
        std::vector<char> form_out(3 * base64_length(n) + 8 + kGuard, kGuardByte);
        const char* end = kernel.encode(bytes.data(), n, text_out.data(), form_out.data());
        EXPECT_EQ(std::string(text_out.data(), base64_length(n)), text);
        EXPECT_EQ(std::string(form_out.data(), static_cast<std::size_t>(end - form_out.data())), form);
        for (std::size_t i = base64_length(n); i < text_out.size(); ++i) ASSERT_EQ(text_out[i], kGuardByte) << i;
        for (std::size_t i = form_out.size() - kGuard; i < form_out.size(); ++i)
            ASSERT_EQ(form_out[i], kGuardByte) << i;
        // The text alone, percent-encoded into no more room than its form takes.
        std::vector<char> percent_out(form.size() + kGuard, kGuardByte);
        end = kernel.percent(text.data(), text.size(), percent_out.data());
        EXPECT_EQ(std::string(percent_out.data(), static_cast<std::size_t>(end - percent_out.data())), form);
        for (std::size_t i = form.size(); i < percent_out.size(); ++i) ASSERT_EQ(percent_out[i], kGuardByte) << i;
    }
}

// Every length up to 200 (each tail, padding and the 8-byte loop's seams)
// and longer ones; random bytes, bytes whose characters are all '+' or '/'
// (0xFB, 0xFF: three output bytes a character, the room's worst case), and
// bytes with every character near 62.
TEST(Base64Form, IsTheBase64TextAndItsPercentEncoding) {
    std::mt19937_64 rng(2025);
    for (int trial = 0; trial < 500; ++trial) {
        const std::size_t n = trial <= 200 ? static_cast<std::size_t>(trial) : rng() % 20000;
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<unsigned char> bytes(n);
            for (auto& b : bytes)
                b = static_cast<unsigned char>(kind == 0   ? rng()
                                               : kind == 1 ? (rng() & 1 ? 0xFF : 0xFB)
                                                           : 0xF8 | (rng() & 7));
            SCOPED_TRACE("length " + std::to_string(n) + ", kind " + std::to_string(kind));
            expect_both_forms(bytes);
        }
    }
}

// Each of the 4096 pairs of characters, at both positions of a 48-bit group:
// every entry of the table is used and checked.
TEST(Base64Form, EveryPairOfCharacters) {
    for (int shift = 0; shift < 2; ++shift) {
        std::vector<unsigned char> bytes(shift * 3);  // shift: the pairs start one 3-byte group later
        for (int v = 0; v < 4096; v += 2) {
            const unsigned group = static_cast<unsigned>(v) << 12 | static_cast<unsigned>(4095 - v);
            bytes.push_back(static_cast<unsigned char>(group >> 16));
            bytes.push_back(static_cast<unsigned char>(group >> 8));
            bytes.push_back(static_cast<unsigned char>(group));
        }
        SCOPED_TRACE("shift " + std::to_string(shift));
        expect_both_forms(bytes);
    }
}

}  // namespace
