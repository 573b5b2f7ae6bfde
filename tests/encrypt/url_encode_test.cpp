// urlEncode and ToHex against python3's urllib.parse.quote and the examples
// the form encoding is defined by.
#include <gtest/gtest.h>

#include <string>

#include "encrypt.h"
#include "known_answers.h"

namespace encrypt_test {
namespace {

// Compares urlEncode with a table of expected text indexed by byte value, first one byte at a
// time, then joined, then on chosen examples and a text holding a NUL. ToHex is run over all 256
// inputs. The loops go on after a failed EXPECT, so the traces say which input failed.
TEST(UrlEncode, EverySingleByteMatchesPython) {
    for (int b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(urlEncode(std::string(1, static_cast<char>(b))), kQuotedByte[b]);
    }
}

TEST(UrlEncode, AllBytesInOneText) {
    std::string all, expected;
    // Counting down puts the NUL last; an encoding that depended on neighbouring bytes would
    // differ here.
    for (int b = 255; b >= 0; --b) {
        all.push_back(static_cast<char>(b));
        expected += kQuotedByte[b];
    }
    EXPECT_EQ(urlEncode(all), expected);
}

TEST(UrlEncode, Examples) {
    const TextPair cases[] = {
        {"", ""},
        {"a b&c=d/\xc3\xa9", "a%20b%26c%3Dd%2F%C3%A9"},
        {"A-Z_a.z~09", "A-Z_a.z~09"},
        {"a+b c", "a%2Bb%20c"},
        {"Zm9v+/Ym==", "Zm9v%2B%2FYm%3D%3D"},
        {"100%", "100%25"},
    };
    for (const TextPair& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(urlEncode(c.in), c.out);
    }
}

// The explicit length 3 keeps the NUL and the b; from the literal alone the string would end after
// a.
TEST(UrlEncode, EmbeddedNulIsEncodedNotAnEnd) { EXPECT_EQ(urlEncode(std::string("a\0b", 3)), "a%00b"); }

TEST(ToHex, UpperCaseDigitOfTheLowFourBits) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (int x = 0; x < 256; ++x) {
        SCOPED_TRACE(x);
        EXPECT_EQ(ToHex(static_cast<unsigned char>(x)), static_cast<unsigned char>(kDigits[x & 15]));
    }
}

}  // namespace
}  // namespace encrypt_test
