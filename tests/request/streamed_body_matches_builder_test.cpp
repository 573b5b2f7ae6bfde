// The streamed body must be, byte for byte, the body the in-memory builder
// makes for the same parameters and file, whatever the read sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "failure_assertions.h"
#include "in_memory_body.h"
#include "streamed_body_reading.h"

namespace {

using namespace request_test;
using ombrel_dictra::internal::StreamedBody;
using ombrel_test::make_request_body;

struct Request {
    OmbrelDictraConfig config;
    std::string host;
    std::int64_t timestamp = 0;
    std::string audio_key;
};

// Credentials of any bytes (percent-encoding and the HMAC key both see them),
// the usual and unusual engine and format values, hosts with ports.
Request random_request(std::mt19937_64& rng) {
    auto pick = [&rng](const std::vector<std::string>& options) { return options[rng() % options.size()]; };
    Request r;
    r.config.SecretId = random_bytes(rng, rng() % 48);
    r.config.SecretKey = random_bytes(rng, rng() % 80);
    r.config.EngSerViceType = pick({"8k", "16k", "16k ", "a&b=c"});
    r.config.SourceType = pick({"1", "1", "2", "+/="});
    r.config.VoiceFormat = pick({"wav", "mp3", "ogg/opus", ""});
    r.host = pick({"127.0.0.1:8443", "dictra.example:443", "[::1]:9", "localhost"});
    const std::vector<std::int64_t> stamps = {0, 7, 1700000000, -12345, INT64_MAX, INT64_MIN};
    r.timestamp = stamps[rng() % stamps.size()] ^ static_cast<std::int64_t>(rng() % 3);
    r.audio_key = random_bytes(rng, rng() % 40);
    return r;
}

std::string oracle_body(const Request& r, const fs::path& file) {
    std::string body;
    EXPECT_SUCCEEDS(make_request_body(r.config, r.host, file.string(), r.timestamp, r.audio_key, body));
    return body;
}

// Read sizes drawn from 1, 7, 4096, 2 MiB and anything up to 100 KiB, so
// that small and large reads fall on every seam of the body.
std::function<std::size_t()> mixed_reads(std::mt19937_64& rng) {
    return [&rng]() -> std::size_t {
        switch (rng() % 5) {
            case 0:
                return 1;
            case 1:
                return 7;
            case 2:
                return 4096;
            case 3:
                return std::size_t{2} << 20;
            default:
                return 1 + rng() % 100000;
        }
    };
}

TEST(StreamedBodyMatchesBuilder, FileSizesAroundEveryChunkBoundary) {
    std::mt19937_64 rng(20240611);
    std::vector<std::size_t> sizes = {
        0, 1, 2, 3, 4, 5, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk - 1, 2 * kChunk, 2 * kChunk + 1};
    for (int i = 0; i < 3; ++i) sizes.push_back(rng() % (std::size_t{5} << 20));

    TempDir dir;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE("file size " + std::to_string(size));
        const Request r = random_request(rng);
        const fs::path file = dir.path() / ("rec-" + std::to_string(size));
        write_file(file, random_bytes(rng, size));
        const std::string expected = oracle_body(r, file);

        StreamedBody body;
        ASSERT_SUCCEEDS(body.prepare(r.config, r.host, file.string(), r.timestamp, r.audio_key));
        EXPECT_EQ(body.size(), expected.size());
        // EXPECT_TRUE, not EXPECT_EQ: a failure must not print megabytes.
        EXPECT_TRUE(drain(body, mixed_reads(rng)) == expected) << "mixed reads";
        EXPECT_SUCCEEDS(body.failure());
        for (const std::size_t n : {std::size_t{2} << 20, std::size_t{4096}}) {
            ASSERT_SUCCEEDS(body.rewind());
            EXPECT_TRUE(drain(body, n) == expected) << "reads of " << n << " after rewind";
        }
        EXPECT_SUCCEEDS(body.failure());
    }
}

// Bodies small enough to read a byte at a time, from every read size, with
// a fresh parameter set each: the seams between the head, Data and the
// tail, and base64's padding.
TEST(StreamedBodyMatchesBuilder, SmallFilesWithEveryReadSize) {
    std::mt19937_64 rng(77);
    TempDir dir;
    for (std::size_t size = 0; size <= 40; size += 1 + size / 8) {
        SCOPED_TRACE("file size " + std::to_string(size));
        const fs::path file = dir.path() / "small";
        write_file(file, random_bytes(rng, size));
        for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{2} << 20}) {
            const Request r = random_request(rng);
            const std::string expected = oracle_body(r, file);
            StreamedBody body;
            ASSERT_SUCCEEDS(body.prepare(r.config, r.host, file.string(), r.timestamp, r.audio_key));
            EXPECT_EQ(body.size(), expected.size());
            EXPECT_EQ(drain(body, n), expected) << "reads of " << n;
            // Past the end read() stays at 0 and reports nothing.
            char extra[8];
            EXPECT_EQ(body.read(extra, sizeof extra), 0u);
            EXPECT_SUCCEEDS(body.failure());
        }
    }
}

// Base64 text that is mostly bytes to escape: '+' and '/' from 0xFB/0xFF
// runs triple the encoded length, which size() must count exactly.
TEST(StreamedBodyMatchesBuilder, DenselyEscapedData) {
    TempDir dir;
    std::mt19937_64 rng(5);
    const fs::path file = dir.path() / "dense";
    std::string bytes(kChunk + 10, '\xFF');
    for (std::size_t i = 0; i < bytes.size(); i += 5) bytes[i] = '\xFB';
    write_file(file, bytes);
    const Request r = random_request(rng);
    const std::string expected = oracle_body(r, file);
    StreamedBody body;
    ASSERT_SUCCEEDS(body.prepare(r.config, r.host, file.string(), r.timestamp, r.audio_key));
    EXPECT_EQ(body.size(), expected.size());
    EXPECT_TRUE(drain(body, mixed_reads(rng)) == expected);
}

// A rewind halfway through starts the body again from its first byte.
TEST(StreamedBodyMatchesBuilder, RewindInTheMiddleOfData) {
    std::mt19937_64 rng(3);
    TempDir dir;
    const fs::path file = dir.path() / "mid";
    write_file(file, random_bytes(rng, kChunk + 1000));
    const Request r = random_request(rng);
    const std::string expected = oracle_body(r, file);
    StreamedBody body;
    ASSERT_SUCCEEDS(body.prepare(r.config, r.host, file.string(), r.timestamp, r.audio_key));
    std::vector<char> part(expected.size() / 2);
    std::size_t got = 0;
    while (got < part.size()) {
        const std::size_t n = body.read(part.data() + got, part.size() - got);
        ASSERT_NE(n, 0u);
        got += n;
    }
    ASSERT_TRUE(std::string(part.data(), part.size()) == expected.substr(0, part.size()));
    ASSERT_SUCCEEDS(body.rewind());
    EXPECT_TRUE(drain(body, 65536) == expected);
}

}  // namespace

namespace {

using namespace request_test;
using ombrel_dictra::internal::StreamedBody;
using ombrel_test::make_request_body;

// With workers (the automatic choice and explicit bounds), recordings of
// enough chunks for them: still the builder's bytes, from the file and
// from memory, after a rewind too.
TEST(StreamedBodyWithWorkers, SameBytesAsTheBuilderFromFileAndMemory) {
    std::mt19937_64 rng(2112);
    TempDir dir;
    // Four chunks and an odd tail (the workers take anything past three).
    for (const std::size_t size : {4 * kChunk + 2}) {
        const std::string bytes = random_bytes(rng, size);
        const fs::path file = dir.path() / "workers";
        write_file(file, bytes);
        OmbrelDictraConfig config{"AKIDworkers", "workers-key", "16k", "1", "wav"};
        std::string expected;
        ASSERT_SUCCEEDS(make_request_body(config, "127.0.0.1:8443", file.string(), 1700000000, "Key", expected));
        for (const int threads : {StreamedBody::kAutomaticThreads, 1, 3}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", threads " + std::to_string(threads));
            StreamedBody from_file, from_memory;
            from_file.set_encoding_threads(threads);
            from_memory.set_encoding_threads(threads);
            ASSERT_SUCCEEDS(from_file.prepare(config, "127.0.0.1:8443", file.string(), 1700000000, "Key"));
            ASSERT_SUCCEEDS(from_memory.prepare_audio(config, "127.0.0.1:8443", bytes, 1700000000, "Key"));
            EXPECT_EQ(from_file.size(), expected.size());
            EXPECT_EQ(from_memory.size(), expected.size());
            EXPECT_TRUE(drain(from_file, 1 << 20) == expected);
            EXPECT_TRUE(drain(from_memory, 16384) == expected);
            ASSERT_SUCCEEDS(from_file.rewind());
            EXPECT_TRUE(drain(from_file, 4096) == expected) << "after rewind";
        }
    }
}

// A body abandoned mid-way (a cancelled or failed send) and rewound or
// destroyed with its workers busy: nothing hangs, nothing leaks (the
// sanitizer builds run this).
TEST(StreamedBodyWithWorkers, AbandonedMidWayStopsItsWorkers) {
    std::mt19937_64 rng(8);
    TempDir dir;
    const fs::path file = dir.path() / "abandoned";
    write_file(file, random_bytes(rng, 9 * kChunk));
    OmbrelDictraConfig config{"AKIDworkers", "workers-key", "16k", "1", "wav"};
    std::string expected;
    ASSERT_SUCCEEDS(make_request_body(config, "h", file.string(), 1, "Key", expected));
    for (const std::size_t stop_after : {std::size_t{1}, 3 * kChunk, expected.size() - 100}) {
        StreamedBody body;
        body.set_encoding_threads(4);
        ASSERT_SUCCEEDS(body.prepare(config, "h", file.string(), 1, "Key"));
        std::vector<char> part(stop_after);
        std::size_t got = 0;
        while (got < part.size()) got += body.read(part.data() + got, part.size() - got);
        ASSERT_TRUE(std::string(part.data(), part.size()) == expected.substr(0, part.size()));
        ASSERT_SUCCEEDS(body.rewind());
        std::vector<char> again(stop_after / 2 + 1);
        ASSERT_GT(body.read(again.data(), again.size()), 0u);
    }  // destroyed here, mid-body
}

}  // namespace

namespace {

using namespace request_test;
using ombrel_dictra::internal::StreamedBody;
using ombrel_test::make_request_body;

bool is_audio_key(const std::string& key) {
    if (key.size() != 16) return false;
    for (const char c : key)
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// A body that draws its own audio key: one chunk as before, several in one
// pass (the HMAC fed as the body goes out, the key drawn at the end). Each
// pass's bytes are the builder's for the key it drew, at every thread bound.
TEST(StreamedBodyOnePass, TheBuildersBytesForTheKeyItDrew) {
    std::mt19937_64 rng(4242);
    TempDir dir;
    const OmbrelDictraConfig config{"AKIDonepass", "one-pass-key", "8k", "1", "wav"};
    const std::string host = "127.0.0.1:8443";
    for (const std::size_t size : {std::size_t{0}, std::size_t{1000}, kChunk + 1, 4 * kChunk + 2}) {
        const std::string bytes = random_bytes(rng, size);
        const fs::path file = dir.path() / "one-pass";
        write_file(file, bytes);
        for (const int threads : {StreamedBody::kAutomaticThreads, 0, 2}) {
            SCOPED_TRACE("size " + std::to_string(size) + ", threads " + std::to_string(threads));
            StreamedBody from_file, from_memory;
            from_file.set_encoding_threads(threads);
            from_memory.set_encoding_threads(threads);
            ASSERT_SUCCEEDS(from_file.prepare(config, host, file.string(), 1700000000));
            ASSERT_SUCCEEDS(from_memory.prepare_audio(config, host, bytes, 1700000000));
            // A second pass (a retried send) draws a key of its own.
            for (int pass = 0; pass < (threads == 0 ? 1 : 2); ++pass) {
                const std::string sent = drain(from_file, pass == 0 ? 65536 : 1000003);
                const std::string sent_from_memory = drain(from_memory, 1 << 20);
                ASSERT_SUCCEEDS(from_file.failure());
                ASSERT_TRUE(is_audio_key(from_file.audio_key())) << from_file.audio_key();
                std::string expected, expected_from_memory;
                ASSERT_SUCCEEDS(
                    make_request_body(config, host, file.string(), 1700000000, from_file.audio_key(), expected));
                ASSERT_SUCCEEDS(make_request_body(config, host, "", 1700000000, from_memory.audio_key(),
                                                  expected_from_memory, &bytes));
                EXPECT_EQ(from_file.size(), expected.size());
                EXPECT_TRUE(sent == expected);
                EXPECT_EQ(from_memory.size(), expected_from_memory.size());
                EXPECT_TRUE(sent_from_memory == expected_from_memory);
                ASSERT_SUCCEEDS(from_file.rewind());
                ASSERT_SUCCEEDS(from_memory.rewind());
            }
        }
    }
}

}  // namespace
