// The streamed body through the transport: a large file is verified by the
// test server byte for byte, and a file that changes between the two passes
// ends the transfer before the body's end, so the service never receives a
// complete request signed for other bytes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "digest.h"
#include "failure_assertions.h"
#include "files.h"
#include "internal/connection.h"
#include "internal/streamed_body.h"
#include "submission_support.h"
#include "temp_dir.h"

namespace submission_test {
namespace {

const OmbrelDictraConfig kConfig{kTestSecretId, kTestSecretKey, "16k", "1", "mp3"};

internal::TransportSettings settings_for(const TestServer& server) {
    return {server.host(), pki_file("ca.pem").string(), "", 20};
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    return bytes;
}

TEST(StreamedPost, LargeFileVerifiedByTheServer) {
    TestServer server(server_options("verify"));
    ASSERT_SERVER_UP(server);
    TempDir dir;
    const std::string clip = (dir.path() / "big.mp3").string();
    const std::string bytes = pattern(5 * 1024 * 1024 + 17);  // several chunks, Expect: 100-continue
    ASSERT_TRUE(write_file(clip, bytes));

    internal::StreamedBody body;
    ASSERT_SUCCEEDS(body.prepare(kConfig, server.host(), clip, std::time(nullptr), "Ab3dEf6hIj9kLm2n"));
    internal::Connection connection;
    std::string answer;
    const internal::Exchange e = connection.post(body, answer, settings_for(server));
    ASSERT_SUCCEEDS(e.failure);
    EXPECT_EQ(e.http_status, 200);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].verdict, "ok") << requests[0].why;
    EXPECT_NE(answer.find(sha256_hex(bytes)), std::string::npos) << answer;
}

struct ChangeCase {
    const char* name;
    void (*change)(const std::string& path, std::size_t size);
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

// One byte flipped near the end, size and modification time put back: only
// the second pass's digest can tell.
void flip_last_byte_keep_mtime(const std::string& path, std::size_t size) {
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string bytes = read_file(path);
    bytes[size - 1] = static_cast<char>(bytes[size - 1] ^ 0x40);
    ASSERT_TRUE(write_file(path, bytes));
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}
void append_bytes(const std::string& path, std::size_t) { ASSERT_TRUE(write_file(path, read_file(path) + "more")); }
void truncate_half(const std::string& path, std::size_t size) { ASSERT_EQ(::truncate(path.c_str(), size / 2), 0); }

class ChangedBetweenPasses : public testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedBetweenPasses, TransferEndsBeforeTheBodysEnd) {
    TestServer server(server_options("verify"));
    ASSERT_SERVER_UP(server);
    TempDir dir;
    const std::string clip = (dir.path() / "clip.wav").string();
    const std::size_t size = 4 * 1024 * 1024 + 5;
    ASSERT_TRUE(write_file(clip, pattern(size)));

    internal::StreamedBody body;
    ASSERT_SUCCEEDS(body.prepare(kConfig, server.host(), clip, std::time(nullptr), "Ab3dEf6hIj9kLm2n"));
    GetParam().change(clip, size);

    internal::Connection connection;
    std::string answer;
    const internal::Exchange e = connection.post(body, answer, settings_for(server));
    EXPECT_FAILS_WITH(e.failure, OmbrelDictraStatus::FileError, "the file changed while it was read!\n");
    EXPECT_EQ(e.http_status, 0);
    // Nothing complete arrived: the server saw at most an unreadable request.
    for (const auto& r : server.requests()) EXPECT_EQ(r.verdict, "bad") << r.why;
}

INSTANTIATE_TEST_SUITE_P(Changes, ChangedBetweenPasses,
                         testing::Values(ChangeCase{"flipped_byte_same_size_and_time", flip_last_byte_keep_mtime},
                                         ChangeCase{"appended", append_bytes}, ChangeCase{"truncated", truncate_half}),
                         [](const testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace submission_test
