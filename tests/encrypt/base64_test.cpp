// base64_encode / base64_decode: published vectors, python3-computed
// encodings, the documented handling of malformed text, and the bound on
// what the decoder writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base64_encoding.h"
#include "encrypt.h"
#include "known_answers.h"

namespace encrypt_test {
namespace {

constexpr std::size_t kGuard = 16;
constexpr unsigned char kGuardByte = 0xA5;

// The decoder's documented output bound for a text of n characters.
std::size_t decode_bound(std::size_t n) { return (3 * n + 3) / 4; }

struct Decoded {
    int count = 0;
    std::string bytes;  // the first count bytes written, when count >= 0
    bool guard_intact = true;
};

// Decodes into a buffer of exactly the documented size followed by guard
// bytes, and reports whether anything past the bound was touched.
Decoded decode_guarded(const std::string& text) {
    const std::size_t cap = decode_bound(text.size());
    std::vector<unsigned char> buf(cap + kGuard, kGuardByte);
    Decoded d;
    d.count = base64_decode(text, buf.data());
    for (std::size_t i = cap; i < buf.size(); ++i) d.guard_intact = d.guard_intact && buf[i] == kGuardByte;
    if (d.count > 0 && static_cast<std::size_t>(d.count) <= cap)
        d.bytes.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(d.count));
    return d;
}

std::string encode(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

TEST(Base64, Rfc4648Section10EncodeAndDecode) {
    for (const TextPair& c : kRfc4648Base64) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode(c.in), c.out);
        const Decoded d = decode_guarded(c.out);
        EXPECT_EQ(d.count, static_cast<int>(std::string(c.in).size()));
        EXPECT_EQ(d.bytes, c.in);
        EXPECT_TRUE(d.guard_intact);
    }
}

TEST(Base64, AllByteValuesMatchPython) {
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    EXPECT_EQ(encode(all), kBase64AllBytes);
    const Decoded d = decode_guarded(kBase64AllBytes);
    EXPECT_EQ(d.count, 256);
    EXPECT_EQ(d.bytes, all);
}

TEST(Base64, EncodeOfNothingIsEmpty) {
    EXPECT_EQ(base64_encode(nullptr, 0), "");
    const unsigned char byte = 'x';
    EXPECT_EQ(base64_encode(&byte, 0), "");
}

// Inputs of every length up to a few groups, with random bytes: the length
// rule, the alphabet, and the round trip through the decoder.
TEST(Base64, RoundTripAndLengthRule) {
    std::mt19937 rng(20240611);
    for (std::size_t len = 0; len <= 50; ++len) {
        for (int trial = 0; trial < 8; ++trial) {
            std::string bytes(len, '\0');
            for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
            SCOPED_TRACE(to_hex(bytes));
            const std::string text = encode(bytes);
            ASSERT_EQ(text.size(), 4 * ((len + 2) / 3));
            EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                      std::string::npos);
            const Decoded d = decode_guarded(text);
            EXPECT_EQ(d.count, static_cast<int>(len));
            EXPECT_EQ(d.bytes, bytes);
            EXPECT_TRUE(d.guard_intact);
        }
    }
}

// Longer than the slices the encoder may work in; python3 gives the digest.
TEST(Base64, LongInputMatchesPython) {
    std::string bytes(kBigBase64Length, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
    const std::string text = encode(bytes);
    EXPECT_EQ(text.size(), 4 * ((kBigBase64Length + 2) / 3));
    EXPECT_EQ(str_sha1(text), kBigBase64Sha1);
    std::vector<unsigned char> back(decode_bound(text.size()));
    ASSERT_EQ(base64_decode(text, back.data()), static_cast<int>(bytes.size()));
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin(),
                           [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }));
    // Each kernel this CPU runs, not only the one base64_encode picks.
    namespace d = ombrel_encrypt_detail;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string kernel_text(text.size(), '\0');
    d::base64_encode_portable(in, bytes.size(), &kernel_text[0]);
    EXPECT_EQ(str_sha1(kernel_text), kBigBase64Sha1) << "portable";
#if defined(OMBREL_AVX512_DISPATCH)
    if (d::cpu_has_avx512_kernels()) {
        d::base64_encode_avx512(in, bytes.size(), &kernel_text[0]);
        EXPECT_EQ(str_sha1(kernel_text), kBigBase64Sha1) << "avx512";
    }
#endif
}

TEST(Base64, DecodeNullBuffer) {
    EXPECT_EQ(base64_decode("YQ==", nullptr), -1);
    EXPECT_EQ(base64_decode("", nullptr), 0);
}

struct MalformedCase {
    std::string text;
    int count;
    // The bytes the documented rules fix: the first prefix.size() bytes of the
    // output. Bytes fed by characters outside the alphabet are not checked.
    std::string prefix;
};

std::ostream& operator<<(std::ostream& os, const MalformedCase& c) { return os << '"' << to_hex(c.text) << '"'; }

class Base64Malformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(Base64Malformed, FollowsTheDocumentedRules) {
    const MalformedCase& c = GetParam();
    const Decoded d = decode_guarded(c.text);
    EXPECT_EQ(d.count, c.count);
    EXPECT_TRUE(d.guard_intact) << "wrote past (3n+3)/4 bytes";
    EXPECT_EQ(d.bytes.substr(0, c.prefix.size()), c.prefix);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(Cases, Base64Malformed,
                         ::testing::Values(
                             // A trailing partial group reads as padded.
                             MalformedCase{"Y", 0, ""}, MalformedCase{"YQ", 1, "a"}, MalformedCase{"YWI", 2, "ab"},
                             MalformedCase{"YWJjY", 3, "abc"}, MalformedCase{"YWJjYQ", 4, "abca"},
                             MalformedCase{"YWJjYWI", 5, "abcab"}, MalformedCase{"YWJjYQ=", 4, "abca"},
                             // "=" in a group's third or fourth position ends decoding.
                             MalformedCase{"YQ==YWJj", 1, "a"}, MalformedCase{"YWI=YWJj", 2, "ab"},
                             MalformedCase{"YQ=A", 1, "a"}, MalformedCase{"Zg==\n", 1, "f"},
                             // "=" in the first two positions and other foreign characters count as
                             // 255; only the count and the bytes before them are fixed.
                             MalformedCase{"=", 0, ""}, MalformedCase{"====", 1, ""}, MalformedCase{"=QQQ", 3, ""},
                             MalformedCase{"Zm9v YmFy", 6, "foo"}, MalformedCase{"Zg\n", 2, "f"},
                             MalformedCase{"Zm9v-_-_", 6, "foo"}, MalformedCase{"\xff\x80\xc3\xa9", 3, ""},
                             MalformedCase{"Zm9v\t\r\n ", 6, "foo"},
                             // The text ends at its first NUL byte.
                             MalformedCase{"YWJj\0YWJj"s, 3, "abc"}, MalformedCase{"\0YWJj"s, 0, ""},
                             MalformedCase{"YW\0Jj"s, 1, "a"}, MalformedCase{"YWJjYQ\0="s, 4, "abca"}));

// Random text over an alphabet rich in the awkward characters: whatever the
// input, the count stays within the bound and nothing past it is written.
TEST(Base64, NeverWritesPastTheBound) {
    static const char kChars[] = "AQgw+/=  \n-_\xff\x80";
    const std::size_t kCharCount = sizeof kChars - 1;
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20000; ++trial) {
        std::string text(rng() % 25, '\0');
        for (char& c : text) c = kChars[rng() % kCharCount];
        if (rng() % 8 == 0 && !text.empty()) text[rng() % text.size()] = '\0';
        const Decoded d = decode_guarded(text);
        ASSERT_TRUE(d.guard_intact) << to_hex(text);
        ASSERT_GE(d.count, 0) << to_hex(text);
        ASSERT_LE(static_cast<std::size_t>(d.count), decode_bound(text.size())) << to_hex(text);
    }
}

// A text whose heap block ends right after its terminator: a decoder that
// reads a partial group's missing characters from memory goes out of bounds
// (visible under AddressSanitizer).
TEST(Base64, PartialTailOfHeapStringIsReadInBounds) {
    for (const char* tail : {"Q", "QQ", "QUE"}) {
        SCOPED_TRACE(tail);
        std::string text(4000, 'A');
        text += tail;
        text.shrink_to_fit();
        std::vector<unsigned char> out(decode_bound(text.size()));
        const int expected = 3000 + static_cast<int>(std::string(tail).size()) - 1;
        EXPECT_EQ(base64_decode(text, out.data()), expected);
    }
}

}  // namespace
}  // namespace encrypt_test
