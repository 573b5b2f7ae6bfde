// aes_encrypt / aes_decrypt: cipher texts compared with the openssl command
// line tool (AES-128-CBC, the fixed IV), the length rule, round trips of
// binary texts, the padding rule on decryption, and the error results.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encrypt.h"
#include "known_answers.h"

namespace encrypt_test {
namespace {

using namespace std::string_literals;

// The fixed IV as the openssl tool takes it: the ASCII digits "0102030405060708".
constexpr char kIvHex[] = "30313032303330343035303630373038";

const std::string kAsciiKey = "0123456789abcdef";
const std::string kBinaryKey =
    "\x00\xff\x10\x80k\x00\x01\x7f\xc3\xa9 ="
    "\x00\x00\xfe\x02"s;

TEST(Aes, IvConstantIsTheDocumentedValue) {
    EXPECT_STREQ(OMBREL_DICTRA_AES_IV, "0102030405060708");
    EXPECT_EQ(to_hex(OMBREL_DICTRA_AES_IV), kIvHex);
}

class AesOpenssl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    // Base64 cipher text of plain under key (16 bytes) by the openssl tool;
    // with nopad the input must be whole blocks and gets no padding.
    std::string openssl_encrypt(const std::string& key, const std::string& plain, bool nopad = false) {
        const std::string in = (dir_.path() / "plain.bin").string();
        EXPECT_TRUE(write_file(in, plain));
        std::vector<std::string> argv = {OMBREL_OPENSSL_TOOL, "enc", "-aes-128-cbc"};
        if (nopad) argv.push_back("-nopad");
        argv.insert(argv.end(), {"-K", to_hex(key), "-iv", kIvHex, "-in", in, "-a", "-A"});
        const ProgramResult tool = run_program(argv, {}, dir_.path(), 60);
        EXPECT_EQ(tool.exit_status, 0) << "openssl enc failed: " << tool.err;
        std::string out = tool.out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    TempDir dir_;
};

TEST_F(AesOpenssl, CipherTextsMatchTheTool) {
    const std::string plains[] = {
        "a",
        "fifteen bytes!!",
        "sixteen bytes!!!",
        "seventeen bytes!!",
        "ab\0cd\0"s,
        "\0"s,
        "\x80\xff\x00\x7f\x01 high and low bytes, more than two blocks"s,
        std::string(48, '\0'),
    };
    for (const std::string& key : {kAsciiKey, kBinaryKey}) {
        for (const std::string& plain : plains) {
            SCOPED_TRACE("key " + to_hex(key) + ", plain " + to_hex(plain));
            const std::string expected = openssl_encrypt(key, plain);
            ASSERT_FALSE(expected.empty());
            std::string cipher = "untouched";
            ASSERT_EQ(aes_encrypt(plain, key.data(), cipher), 0);
            EXPECT_EQ(cipher, expected);
            std::string back = "untouched";
            ASSERT_EQ(aes_decrypt(expected, key.data(), back), 0);
            EXPECT_EQ(back, plain);
        }
    }
}

// Decryption takes the pad length from the last byte and checks nothing
// else; a value above the cipher length or above 127 keeps every byte.
TEST_F(AesOpenssl, PaddingRuleOnDecryption) {
    struct Case {
        std::size_t blocks;
        unsigned char last;
        std::size_t kept;
    };
    const Case cases[] = {
        {1, 0x01, 15},
        {1, 0x05, 11},
        {1, 0x10, 0},
        {1, 0x11, 16},
        {1, 0x00, 16},
        {1, 0x7f, 16},
        {1, 0x80, 16},
        {1, 0xff, 16},
        {2, 0x11, 15},
        {2, 0x20, 0},
        {2, 0x21, 32},
        {2, 0x80, 32},
        // From 128 bytes on, a last byte of 0x80 or more would fit as an
        // unsigned length; read as signed it is negative and keeps all.
        {8, 0x7f, 1},
        {8, 0x80, 128},
        {9, 0x80, 144},
        {9, 0xff, 144},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("blocks " + std::to_string(c.blocks) + ", last byte " + std::to_string(c.last));
        std::string plain(16 * c.blocks, 'p');
        plain.back() = static_cast<char>(c.last);
        const std::string cipher = openssl_encrypt(kAsciiKey, plain, /*nopad=*/true);
        std::string out = "untouched";
        ASSERT_EQ(aes_decrypt(cipher, kAsciiKey.data(), out), 0);
        EXPECT_EQ(out, plain.substr(0, c.kept));
    }
}

TEST(Aes, LengthRule) {
    for (std::size_t len : {1u, 2u, 14u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1000u}) {
        SCOPED_TRACE(len);
        std::string cipher;
        ASSERT_EQ(aes_encrypt(std::string(len, 'x'), kAsciiKey.data(), cipher), 0);
        const std::size_t cipher_bytes = 16 * (len / 16 + 1);
        EXPECT_EQ(cipher.size(), 4 * ((cipher_bytes + 2) / 3));
    }
    std::string c15, c16;
    ASSERT_EQ(aes_encrypt(std::string(15, 'x'), kAsciiKey.data(), c15), 0);
    ASSERT_EQ(aes_encrypt(std::string(16, 'x'), kAsciiKey.data(), c16), 0);
    EXPECT_EQ(c15.size(), 24u);
    EXPECT_EQ(c16.size(), 44u);
}

TEST(Aes, DeterministicAndRoundTrips) {
    std::mt19937 rng(99);
    for (std::size_t len = 1; len <= 80; ++len) {
        std::string plain(len, '\0');
        for (char& c : plain) c = static_cast<char>(rng() & 0xFF);
        SCOPED_TRACE(to_hex(plain));
        std::string first, second, back;
        ASSERT_EQ(aes_encrypt(plain, kBinaryKey.data(), first), 0);
        ASSERT_EQ(aes_encrypt(plain, kBinaryKey.data(), second), 0);
        EXPECT_EQ(first, second);
        ASSERT_EQ(aes_decrypt(first, kBinaryKey.data(), back), 0);
        EXPECT_EQ(back, plain);
    }
}

TEST(Aes, EmbeddedNulSurvives) {
    const std::string plain = "before\0after\0\0end"s;
    std::string cipher, back, truncated;
    ASSERT_EQ(aes_encrypt(plain, kAsciiKey.data(), cipher), 0);
    ASSERT_EQ(aes_decrypt(cipher, kAsciiKey.data(), back), 0);
    EXPECT_EQ(back, plain);
    // The bytes after the NUL are really encrypted, not replaced.
    ASSERT_EQ(aes_encrypt("before\0\0\0\0\0\0\0\0\0\0\0"s, kAsciiKey.data(), truncated), 0);
    EXPECT_NE(cipher, truncated);
}

// Only the first 16 key bytes are used. The key sits in a heap block of
// exactly 16 bytes, so reading further is visible under AddressSanitizer.
TEST(Aes, KeyIsSixteenBytes) {
    const std::string plain = "sixteen bytes!!! and more";
    std::vector<char> exact(kAsciiKey.begin(), kAsciiKey.end());
    std::string with_tail = kAsciiKey + "ignored tail", other_tail = kAsciiKey + "other";
    std::string a, b, c;
    ASSERT_EQ(aes_encrypt(plain, exact.data(), a), 0);
    ASSERT_EQ(aes_encrypt(plain, with_tail.c_str(), b), 0);
    ASSERT_EQ(aes_encrypt(plain, other_tail.c_str(), c), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
    std::string back;
    ASSERT_EQ(aes_decrypt(a, exact.data(), back), 0);
    EXPECT_EQ(back, plain);

    // A key differing only in its last byte gives another cipher text.
    std::string last_changed = kAsciiKey;
    last_changed[15] = 'F';
    std::string d;
    ASSERT_EQ(aes_encrypt(plain, last_changed.data(), d), 0);
    EXPECT_NE(a, d);
}

std::string base64_of(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned int>(bytes.size()));
}

TEST(Aes, ErrorsLeaveOutputUnchanged) {
    std::string valid;
    ASSERT_EQ(aes_encrypt("some text", kAsciiKey.data(), valid), 0);
    struct Case {
        const char* what;
        bool decrypt;
        std::string input;
        const char* key;
    };
    const Case cases[] = {
        {"encrypt empty input", false, "", kAsciiKey.data()},
        {"decrypt empty input", true, "", kAsciiKey.data()},
        {"encrypt null key", false, "some text", nullptr},
        {"decrypt null key", true, valid, nullptr},
        {"decrypt: lone character decodes to nothing", true, "Q", kAsciiKey.data()},
        {"decrypt: text ending at a leading NUL", true, "\0QUJD"s, kAsciiKey.data()},
        {"decrypt: 1 byte", true, base64_of("x"), kAsciiKey.data()},
        {"decrypt: 3 bytes", true, "QUJD", kAsciiKey.data()},
        {"decrypt: 15 bytes", true, base64_of(std::string(15, 'x')), kAsciiKey.data()},
        {"decrypt: 17 bytes", true, base64_of(std::string(17, 'x')), kAsciiKey.data()},
        {"decrypt: 31 bytes", true, base64_of(std::string(31, 'x')), kAsciiKey.data()},
        {"decrypt: cipher text cut by a NUL", true, valid.substr(0, 8) + '\0' + valid.substr(8), kAsciiKey.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = "untouched";
        const int rc = c.decrypt ? aes_decrypt(c.input, c.key, out) : aes_encrypt(c.input, c.key, out);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(out, "untouched");
    }
}

}  // namespace
}  // namespace encrypt_test
