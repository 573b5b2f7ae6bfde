// str_md5, str_sha1, file_sha1 and sha1mac_encode: published vectors
// (RFC 1321, FIPS 180, RFC 2202, Project Wycheproof), python3-computed
// digests of binary texts, the sha1sum tool for files, and the error results.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "encrypt.h"
#include "known_answers.h"

namespace encrypt_test {
namespace {

TEST(StrMd5, Rfc1321AppendixA5) {
    for (const TextPair& c : kRfc1321Md5) {
        SCOPED_TRACE(c.in);
        // The table holds its messages as hex, so each is decoded before hashing, while the
        // expected digest is compared as hex text.
        EXPECT_EQ(str_md5(from_hex(c.in)), c.out);
    }
}

TEST(StrSha1, Fips180Examples) {
    for (const RepeatedDigest& c : kFips180Sha1) {
        SCOPED_TRACE(std::string(c.text) + " x " + std::to_string(c.repeat));
        std::string text;
        // Room for the whole repeated message is taken once, so that a large repeat count does not
        // make the append loop reallocate again and again.
        text.reserve(std::strlen(c.text) * c.repeat);
        for (std::size_t i = 0; i < c.repeat; ++i) text += c.text;
        EXPECT_EQ(str_sha1(text), c.sha1_hex);
    }
}

// Every byte counts, NUL bytes included.
TEST(Digests, BinaryTexts) {
    for (const BinaryDigest& c : kBinaryDigests) {
        // bytes() builds the string from a pointer and a stored length; a conversion from the bare
        // pointer would end at the first NUL and hash a shorter text.
        SCOPED_TRACE(to_hex(c.bytes()));
        EXPECT_EQ(str_md5(c.bytes()), c.md5_hex);
        EXPECT_EQ(str_sha1(c.bytes()), c.sha1_hex);
    }
}

// ---- file_sha1 ----

// Sizes around the 2 MiB read chunk.
class FileSha1Size : public ::testing::TestWithParam<std::size_t> {};

// One file is hashed in two ways, by file_sha1 and by the sha1sum tool, and the same content is
// hashed in memory by str_sha1; all three must agree.
TEST_P(FileSha1Size, MatchesSha1sumAndStrSha1) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string content(GetParam(), '\0');
    // The product alone would repeat every 256 bytes; the shifted term moves the pattern on by one
    // every 8192 bytes. Byte 0 is 0, byte 1 is 239 (7919 mod 256) and byte 8192 is 1.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919 + (i >> 13)) & 0xFF);
    const std::string path = (dir.path() / "data.bin").string();
    ASSERT_TRUE(write_file(path, content));

    const ProgramResult tool = run_program({OMBREL_SHA1SUM_TOOL, path}, {}, dir.path(), 60);
    ASSERT_EQ(tool.exit_status, 0) << "sha1sum failed: " << tool.err;
    // The tool prints 40 hex digits and then the file name. Without this check, substr would
    // quietly return a shorter text to compare with.
    ASSERT_GE(tool.out.size(), 40u);

    const std::string digest = file_sha1(path);
    EXPECT_EQ(digest, tool.out.substr(0, 40));
    EXPECT_EQ(digest, str_sha1(content));
}

constexpr std::size_t kMiB = std::size_t{1} << 20;
// An exact multiple of the chunk ends on a full read, one byte less or more ends on a partial one.
// The last size is two full chunks and a tail of 1 MiB + 12345 bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, FileSha1Size,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, 2 * kMiB - 1, 2 * kMiB, 2 * kMiB + 1,
                                           4 * kMiB, 5 * kMiB + 12345));

// An empty file is a success and gives the SHA-1 of zero bytes, which keeps it distinct from the
// empty string returned for an unreadable path.
TEST(FileSha1, EmptyFileIsTheDigestOfNothing) {
    TempDir dir;
    const std::string empty = (dir.path() / "empty").string();
    ASSERT_TRUE(write_file(empty, ""));
    EXPECT_EQ(file_sha1(empty), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(FileSha1, UnreadablePathsGiveEmptyString) {
    TempDir dir;
    const std::string existing = (dir.path() / "present").string();
    ASSERT_TRUE(write_file(existing, "abc"));
    // Proves that the file can be read under its plain name, so the empty result for the same name
    // with a NUL and "x" added comes from the name alone.
    ASSERT_EQ(file_sha1(existing), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const std::string paths[] = {
        "",
        (dir.path() / "missing").string(),
        (dir.path() / "missing/below").string(),
        (dir.path() / "").string(),             // the directory itself: opens, cannot be read
        existing + std::string(1, '\0') + "x",  // a NUL must not cut the path to an existing file
    };
    for (const std::string& p : paths) {
        SCOPED_TRACE(to_hex(p));
        EXPECT_EQ(file_sha1(p), "");
    }
}

// ---- sha1mac_encode ----

void expect_hmac_case(const HmacCase& c) {
    SCOPED_TRACE("case " + std::to_string(c.id));
    const std::string key = from_hex(c.key_hex), msg = from_hex(c.msg_hex);
    std::array<unsigned char, 20> mac{};
    unsigned int len = mac.size();
    // len goes in as the buffer's capacity and comes back as the MAC's size. A failed ASSERT
    // returns from this helper only, so the caller's loop still goes on to the next case.
    ASSERT_EQ(sha1mac_encode(key.data(), key.size(), msg.data(), msg.size(), mac.data(), len), 0);
    EXPECT_EQ(len, 20u);
    // sha1mac_encode only computes a MAC and checks no tag, so a case marked invalid passes when
    // the computed MAC differs from the listed tag.
    if (c.valid)
        EXPECT_EQ(to_hex(mac.data(), mac.size()), c.tag_hex);
    else
        EXPECT_NE(to_hex(mac.data(), mac.size()), c.tag_hex) << "a modified tag matched";
}

TEST(Sha1Mac, Rfc2202AllSevenCases) {
    // Pins the number of rows, since a shortened table would otherwise pass by running fewer
    // cases.
    ASSERT_EQ(std::size(kRfc2202HmacSha1), 7u);
    for (const HmacCase& c : kRfc2202HmacSha1) expect_hmac_case(c);
}

TEST(Sha1Mac, WycheproofFullLengthTags) {
    ASSERT_EQ(std::size(kWycheproofHmacSha1), kWycheproofHmacSha1Count);
    for (const HmacCase& c : kWycheproofHmacSha1) expect_hmac_case(c);
}

// A key and texts with NUL bytes: lengths, not terminators, count.
TEST(Sha1Mac, BinaryKeyAndInput) {
    // A list of characters gets no terminator, so sizeof kKey is 3; a key read up to its NUL would
    // be just 'k'.
    static const char kKey[] = {'k', '\0', 'y'};
    for (const BinaryDigest& c : kBinaryDigests) {
        SCOPED_TRACE(to_hex(c.bytes()));
        const std::string msg = c.bytes();
        std::array<unsigned char, 20> mac{};
        unsigned int len = 20;
        ASSERT_EQ(sha1mac_encode(kKey, sizeof kKey, msg.data(), msg.size(), mac.data(), len), 0);
        EXPECT_EQ(to_hex(mac.data(), mac.size()), c.hmac_hex);
    }
}

// With a length of 0 a null pointer is valid for the key and the input alike, and all four
// pairings must give the same MAC.
TEST(Sha1Mac, EmptyKeyAndEmptyInput) {
    static const char kNothing[] = "";
    const char* pointers[] = {nullptr, kNothing};
    for (const char* key : pointers) {
        for (const char* input : pointers) {
            SCOPED_TRACE(std::string(key ? "key" : "null key") + ", " + (input ? "input" : "null input"));
            // Fresh and zeroed for each pairing, so a MAC left by the previous one cannot satisfy
            // the comparison.
            std::array<unsigned char, 20> mac{};
            unsigned int len = 20;
            ASSERT_EQ(sha1mac_encode(key, 0, input, 0, mac.data(), len), 0);
            EXPECT_EQ(len, 20u);
            EXPECT_EQ(to_hex(mac.data(), mac.size()), kHmacEmptyEmpty);
        }
    }
}

// A buffer larger than the MAC: 20 bytes written, the rest untouched.
TEST(Sha1Mac, LargerBufferGetsExactlyTwentyBytes) {
    std::vector<unsigned char> buf(64, 0xA5);
    unsigned int len = buf.size();
    // The lengths 4 and 28 leave out the literals' terminators; counting those would give a
    // different MAC.
    ASSERT_EQ(sha1mac_encode("Jefe", 4, "what do ya want for nothing?", 28, buf.data(), len), 0);
    EXPECT_EQ(len, 20u);
    EXPECT_EQ(to_hex(buf.data(), 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    for (std::size_t i = 20; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << "byte " << i;
}

TEST(Sha1Mac, RejectedCallsWriteNothing) {
    struct Case {
        const char* what;
        const char* key;
        unsigned int key_len;
        const char* input;
        unsigned int input_len;
        bool null_output;
        unsigned int out_len;
    };
    // The output needs a non-null buffer and room for 20 bytes, so 19 is the largest length
    // refused. A null key or input is refused here because its length is 3, not 0.
    const Case cases[] = {
        {"null output", "key", 3, "msg", 3, true, 20},
        {"null output, length 0", "key", 3, "msg", 3, true, 0},
        {"length 0", "key", 3, "msg", 3, false, 0},
        {"length 1", "key", 3, "msg", 3, false, 1},
        {"length 19", "key", 3, "msg", 3, false, 19},
        {"null key with a length", nullptr, 3, "msg", 3, false, 20},
        {"null input with a length", "key", 3, nullptr, 3, false, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<unsigned char> buf(32, 0xA5);
        unsigned int len = c.out_len;
        EXPECT_EQ(sha1mac_encode(c.key, c.key_len, c.input, c.input_len, c.null_output ? nullptr : buf.data(), len),
                  -1);
        // A refused call must leave the caller's length as it was, neither cleared nor set to 20.
        EXPECT_EQ(len, c.out_len);
        for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xA5) << "byte " << i << " written";
    }
}

}  // namespace
}  // namespace encrypt_test
