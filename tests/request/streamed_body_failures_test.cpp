// Files the streamed body must refuse, with read_recording's texts, and
// files that change between its two passes, which must never be sent whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "failure_assertions.h"
#include "in_memory_body.h"
#include "internal/recording.h"
#include "streamed_body_reading.h"

namespace {

using namespace request_test;
using ombrel_dictra::internal::kMaxRecordingBytes;
using ombrel_dictra::internal::StreamedBody;
using ombrel_test::make_request_body;

OmbrelDictraConfig file_config() {
    OmbrelDictraConfig c;
    c.SecretId = "AKIDstreamingtest";
    c.SecretKey = "streaming-test-key";
    c.EngSerViceType = "16k";
    c.SourceType = "1";
    c.VoiceFormat = "wav";
    return c;
}

const std::string kHost = "127.0.0.1:8443";
constexpr std::int64_t kStamp = 1700000000;
const std::string kAudioKey = "streamingAudioKey";

TEST(StreamedBodyRefuses, WhatTheBuilderRefusesWithItsTexts) {
    TempDir dir;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file just over the limit: refused from its size, never read.
    const fs::path huge = dir.path() / "huge";
    {
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxRecordingBytes + 1)), 0);
        ::close(fd);
    }
    struct Case {
        std::string path;
        OmbrelDictraStatus status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {(dir.path() / "missing.wav").string(), OmbrelDictraStatus::FileError, "the file cannot open!\n"},
        {std::string("with\0nul", 8), OmbrelDictraStatus::FileError, "the file cannot open!\n"},
        {dir.path().string(), OmbrelDictraStatus::FileError, "the file is not a regular file!\n"},
        {fifo.string(), OmbrelDictraStatus::FileError, "the file is not a regular file!\n"},
        {huge.string(), OmbrelDictraStatus::FileError, "the file is too large!\n"},
        {"", OmbrelDictraStatus::InvalidArgument, "fileURI cannot empty!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("path " + c.path);
        std::string ignored;
        EXPECT_FAILS_WITH(make_request_body(file_config(), kHost, c.path, kStamp, kAudioKey, ignored), c.status,
                          c.text);

        StreamedBody body;
        EXPECT_FAILS_WITH(body.prepare(file_config(), kHost, c.path, kStamp, kAudioKey), c.status, c.text);
        char out[16];
        EXPECT_EQ(body.read(out, sizeof out), 0u);
        EXPECT_FAILS_WITH(body.failure(), c.status, c.text);
    }
}

void set_mtime(const fs::path& path, const struct timespec& mtime) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

struct timespec mtime_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
}

void overwrite_byte(const fs::path& path, std::size_t at) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    char b = 0;
    const bool flipped = ::pread(fd, &b, 1, static_cast<off_t>(at)) == 1 &&
                         (b = static_cast<char>(b ^ 0x5A), ::pwrite(fd, &b, 1, static_cast<off_t>(at)) == 1);
    ::close(fd);
    ASSERT_TRUE(flipped);
}

// How a file is changed, and whether before pass 2 or after its first read.
enum class Change { FlipFirstByte, FlipLastByte, Append, Truncate, TouchOnly };
struct ChangeCase {
    const char* name;
    Change change;
    bool during_read;
    std::size_t size;
    const char* detail_has;
};

void apply(const ChangeCase& c, const fs::path& file) {
    const struct timespec before = mtime_of(file);
    switch (c.change) {
        case Change::FlipFirstByte:
            overwrite_byte(file, 0);
            break;
        case Change::FlipLastByte:
            overwrite_byte(file, c.size - 1);
            break;
        case Change::Append:
            append_file(file, "x");
            break;
        case Change::Truncate:
            fs::resize_file(file, c.size - 1);
            break;
        case Change::TouchOnly: {
            struct timespec later = before;
            later.tv_nsec = (later.tv_nsec + 1) % 1000000000;
            set_mtime(file, later);
            return;
        }
    }
    // The same modification time again: only the content or size tells.
    set_mtime(file, before);
}

TEST(StreamedBodyRefuses, FileChangedBetweenThePasses) {
    const std::vector<ChangeCase> cases = {
        {"first byte, before", Change::FlipFirstByte, false, 2 * kChunk + 5, "content differs"},
        {"last byte, before", Change::FlipLastByte, false, 1000, "content differs"},
        {"last byte, during", Change::FlipLastByte, true, 2 * kChunk + 5, "content differs"},
        {"appended, before", Change::Append, false, 1000, "size"},
        {"appended, during", Change::Append, true, kChunk + 5, "grew"},
        {"truncated, before", Change::Truncate, false, 1000, "size"},
        {"truncated, during", Change::Truncate, true, kChunk + 5, "ended early"},
        {"touched, before", Change::TouchOnly, false, 1000, "modification time"},
    };
    std::mt19937_64 rng(11);
    TempDir dir;
    // With the key given (two passes that both encode) and drawn (one pass
    // for the files of several chunks).
    for (const bool drawn_key : {false, true})
        for (const ChangeCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (drawn_key ? ", drawn key" : ", given key"));
            const fs::path file = dir.path() / "changing";
            const std::string original = random_bytes(rng, c.size);
            write_file(file, original);
            std::string expected;
            ASSERT_SUCCEEDS(make_request_body(file_config(), kHost, file.string(), kStamp, kAudioKey, expected));
            // Where Data's value ends: the first '&' after it (its text has none).
            const std::size_t data_end = expected.find('&', expected.find("&Data=") + 1);
            ASSERT_NE(data_end, std::string::npos);

            const struct timespec signed_mtime = mtime_of(file);
            StreamedBody body;
            ASSERT_SUCCEEDS(drawn_key ? body.prepare(file_config(), kHost, file.string(), kStamp)
                                      : body.prepare(file_config(), kHost, file.string(), kStamp, kAudioKey));
            std::string got;
            if (c.during_read) {
                // Into Data's first chunk; the rest of the file is not read yet.
                got.resize(data_end / 8);
                ASSERT_EQ(body.read(&got[0], got.size()), got.size());
            }
            apply(c, file);
            got += drain(body, 65536);

            EXPECT_LT(got.size(), data_end) << "nothing past Data's value may be sent";
            EXPECT_TRUE(got == expected.substr(0, got.size()) || c.change == Change::FlipFirstByte);
            ASSERT_FAILS_WITH(body.failure(), OmbrelDictraStatus::FileError, "the file changed while it was read!\n");
            EXPECT_NE(body.failure()->detail.find(c.detail_has), std::string::npos) << body.failure()->detail;

            // Put back as it was (content and time), a rewound body is whole again.
            write_file(file, original);
            set_mtime(file, signed_mtime);
            ASSERT_SUCCEEDS(body.rewind());
            EXPECT_SUCCEEDS(body.failure());
            const std::string whole = drain(body, 65536);
            if (drawn_key) {
                expected.clear();
                ASSERT_SUCCEEDS(
                    make_request_body(file_config(), kHost, file.string(), kStamp, body.audio_key(), expected));
            }
            EXPECT_TRUE(whole == expected);
        }
}

}  // namespace

namespace {

using namespace request_test;

// With workers a chunk may be read ahead of the one being sent, so a change
// after that read is caught by the modification time, which a writer moves
// (here one second on), checked before the last chunk's text goes out.
// Whenever the change is seen, nothing past Data's value goes out and what
// did go out is the signed bytes.
TEST(StreamedBodyRefuses, FileChangedWhileWorkersReadAhead) {
    std::mt19937_64 rng(12);
    TempDir dir;
    const std::size_t size = 4 * kChunk + 7;
    const fs::path file = dir.path() / "changing-parallel";
    const std::string original = random_bytes(rng, size);
    write_file(file, original);
    std::string expected;
    ASSERT_SUCCEEDS(make_request_body(file_config(), kHost, file.string(), kStamp, kAudioKey, expected));
    const std::size_t data_end = expected.find('&', expected.find("&Data=") + 1);
    for (const bool drawn_key : {false, true})
        for (const Change change : {Change::FlipLastByte, Change::Append, Change::Truncate}) {
            SCOPED_TRACE(drawn_key ? "drawn key (one pass)" : "given key");
            write_file(file, original);
            StreamedBody body;
            body.set_encoding_threads(3);
            ASSERT_SUCCEEDS(drawn_key ? body.prepare(file_config(), kHost, file.string(), kStamp)
                                      : body.prepare(file_config(), kHost, file.string(), kStamp, kAudioKey));
            std::string got(data_end / 3, '\0');
            std::size_t at = 0;
            while (at < got.size()) at += body.read(&got[at], got.size() - at);
            const struct timespec before = mtime_of(file);
            apply(ChangeCase{"parallel", change, true, size, ""}, file);
            set_mtime(file, {before.tv_sec + 1, before.tv_nsec});
            got += drain(body, 65536);
            EXPECT_LT(got.size(), data_end);
            EXPECT_TRUE(got == expected.substr(0, got.size()));
            EXPECT_FAILS_WITH(body.failure(), OmbrelDictraStatus::FileError, "the file changed while it was read!\n");
        }
}

}  // namespace
