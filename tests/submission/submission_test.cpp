// SendVoiceData end to end against the verifying test server: both source
// modes, the host value, the audio key, failed exchanges, the recordings it
// refuses before anything is sent, and the environment's proxy variables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "digest.h"
#include "files.h"
#include "request_keys.h"
#include "scoped_env.h"
#include "submission_support.h"
#include "temp_dir.h"

namespace submission_test {
namespace {

// Recording bytes that differ per size and hold every byte value.
std::string recording(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + size) & 0xFF);
    return bytes;
}

struct Submission {
    int result = 0;
    std::string printed;
};

Submission submit(OmbrelDictraApi& client, const std::string& uri, std::string& response) {
    Submission s;
    s.printed = capture_stdout([&] { s.result = client.SendVoiceData(uri, response); });
    return s;
}

// ---------------------------------------------------------------- file and URL mode

// The server got exactly one request, verified it, found the keys in order,
// and its answer reached the caller unchanged.
void expect_one_verified_request(const TestServer& server, const std::vector<std::string>& keys,
                                 const std::string& response) {
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].verdict, "ok") << requests[0].why;
    EXPECT_EQ(requests[0].keys, keys);
    EXPECT_EQ(response, requests[0].response);
}

class FileMode : public testing::TestWithParam<std::size_t> {};

// The server checks everything it can without our code (keys, encoding,
// DataLen against Data, signature) and echoes what it decoded.
TEST_P(FileMode, VerifiedAndAnsweredExactly) {
    const std::size_t size = GetParam();
    TestServer server;
    ASSERT_SERVER_UP(server);
    TempDir tmp;
    const std::string audio = recording(size);
    ASSERT_TRUE(write_file(tmp.path() / "rec.wav", audio));

    OmbrelDictraApi client;
    aim(client, server, "1", "16k", "mp3");
    std::string response;
    const Submission s = submit(client, (tmp.path() / "rec.wav").string(), response);
    ASSERT_EQ(s.result, 0) << s.printed;
    EXPECT_EQ(s.printed, "");

    expect_one_verified_request(server, kFileModeKeys, response);
    const nlohmann::json answer = nlohmann::json::parse(response, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << response;
    EXPECT_EQ(answer.value("DataLen", ""), std::to_string(size));
    EXPECT_EQ(answer.value("DataSHA256", ""), sha256_hex(audio));
}

// 0: empty Data; 1 and 3000: padding cases; 1.5 MiB: large enough for
// libcurl to send "Expect: 100-continue" first; 5 MiB: several chunks, in
// one pass on the encoder's workers.
INSTANTIATE_TEST_SUITE_P(Sizes, FileMode, testing::Values(0u, 1u, 3000u, 1536u * 1024u, 5u * 1024u * 1024u + 17u));

TEST(UrlMode, VerifiedWithUrlOnceEncodedInTheSignedText) {
    TestServer server;
    ASSERT_SERVER_UP(server);
    OmbrelDictraApi client;
    aim(client, server, "0");
    std::string response;
    const Submission s = submit(client, "https://audio.example/rec ording&x=1.wav?\xC3\xA9", response);
    ASSERT_EQ(s.result, 0) << s.printed;

    expect_one_verified_request(server, kUrlModeKeys, response);
    const nlohmann::json answer = nlohmann::json::parse(response, nullptr, false);
    ASSERT_FALSE(answer.is_discarded()) << response;
    // What the signature covered: the URL percent-encoded once.
    EXPECT_EQ(answer.value("Url", ""), "https%3A%2F%2Faudio.example%2Frec%20ording%26x%3D1.wav%3F%C3%A9");
}

// The same host value must reach the signed text, the URL and the Host
// header: the server checks the header and the signature against the name it
// was told the client uses, so a client that calls it otherwise is refused.
TEST(Submission, HostValueIsUsedConsistently) {
    ServerOptions options;
    options.host = "127.0.0.1:{port}";
    TestServer server(options);
    ASSERT_SERVER_UP(server);
    for (const std::string& host : {server.host(), "localhost:" + std::to_string(server.port())}) {
        SCOPED_TRACE(host);
        OmbrelDictraApi client;
        ASSERT_TRUE(client.SetServiceHost(host));
        ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));
        ASSERT_TRUE(client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "8k", "0", "wav"));
        std::string response;
        EXPECT_EQ(submit(client, "https://audio.example/x.wav", response).result, 0);
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].verdict, "ok") << requests[0].why;
    EXPECT_EQ(requests[1].verdict, "bad");
    EXPECT_NE(requests[1].why.find("host header"), std::string::npos) << requests[1].why;
}

TEST(Submission, SecondSubmissionGetsItsOwnAudioKey) {
    TestServer server;
    ASSERT_SERVER_UP(server);
    OmbrelDictraApi client;
    aim(client, server, "0", "16k", "mp3");
    std::string first, second;
    ASSERT_EQ(submit(client, "https://audio.example/1.wav", first).result, 0);
    ASSERT_EQ(submit(client, "https://audio.example/1.wav", second).result, 0);
    const auto a = nlohmann::json::parse(first, nullptr, false), b = nlohmann::json::parse(second, nullptr, false);
    ASSERT_FALSE(a.is_discarded() || b.is_discarded());
    EXPECT_EQ(a.value("verdict", ""), "ok");
    EXPECT_EQ(b.value("verdict", ""), "ok");
    EXPECT_NE(a.value("UsrAudioKey", ""), b.value("UsrAudioKey", ""));
}

// ---------------------------------------------------------------- failed exchanges

struct ExchangeFailureRow {
    const char* name;
    const char* mode;
    const char* ca;
    const char* message;
};

void PrintTo(const ExchangeFailureRow& r, std::ostream* os) { *os << r.name; }

const ExchangeFailureRow kExchangeFailures[] = {
    // Part of an answer arrived; the caller must still see its string untouched.
    {"close_mid_answer", "close-mid", "ca.pem", "curl_easy_perform() failed:Transferred a partial file\n"},
    // A CA file without a certificate must fail, never fall back to the system set.
    {"ca_file_without_certificate", "verify", "nocert.pem",
     "curl_easy_perform() failed:Problem with the SSL CA cert (path? access rights?)\n"},
};

class ExchangeFailures : public testing::TestWithParam<ExchangeFailureRow> {};

TEST_P(ExchangeFailures, MinusOneMessageAndAnswerUnchanged) {
    const ExchangeFailureRow& r = GetParam();
    TestServer server(server_options(r.mode));
    ASSERT_SERVER_UP(server);
    OmbrelDictraApi client;
    aim(client, server, "0", "16k", "mp3");
    ASSERT_TRUE(client.SetCaBundle(pki_file(r.ca).string()));
    std::string response = "keep";
    const Submission s = submit(client, "https://audio.example/x.wav", response);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.printed, r.message);
    EXPECT_EQ(response, "keep");
}

INSTANTIATE_TEST_SUITE_P(Rows, ExchangeFailures, testing::ValuesIn(kExchangeFailures),
                         [](const testing::TestParamInfo<ExchangeFailureRow>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------- refused recordings

// The path a row made in its fresh folder; a non-empty skip says why this
// machine cannot give one.
struct BadInput {
    std::string path;
    std::string skip;
};

BadInput at(std::string path) { return {std::move(path), ""}; }

struct BadInputRow {
    const char* name;
    const char* source_type;
    std::function<BadInput(const fs::path& dir)> make;
    const char* message;
};

void PrintTo(const BadInputRow& r, std::ostream* os) { *os << r.name; }

// A procfs or sysfs file whose reported size is not its content's, or a skip.
BadInput file_whose_size_misleads(const char* path, bool (*size_fits)(off_t), const char* skip) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || !size_fits(st.st_size)) return {path, skip};
    return {path, ""};
}

const std::vector<BadInputRow>& bad_inputs() {
    static const std::vector<BadInputRow> rows = {
        {"empty_path", "1", [](const fs::path&) { return at(""); }, "fileURI cannot empty!"},
        // URL mode checks the same before anything is built.
        {"empty_path_url_mode", "0", [](const fs::path&) { return at(""); }, "fileURI cannot empty!"},
        {"missing_file", "1", [](const fs::path& dir) { return at((dir / "absent.wav").string()); },
         "the file cannot open!\n"},
        {"directory", "1",
         [](const fs::path& dir) {
             fs::create_directory(dir / "folder.wav");
             return at((dir / "folder.wav").string());
         },
         "the file is not a regular file!\n"},
        // Opened without waiting for a writer.
        {"fifo", "1",
         [](const fs::path& dir) {
             EXPECT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
             return at((dir / "pipe.wav").string());
         },
         "the file is not a regular file!\n"},
        // The part before the NUL names a real file: the whole path must be
        // refused, not silently cut at the NUL.
        {"embedded_nul", "1",
         [](const fs::path& dir) {
             EXPECT_TRUE(write_file(dir / "real.wav", "RIFF"));
             return at((dir / "real.wav").string() + std::string(1, '\0') + "ignored");
         },
         "the file cannot open!\n"},
        {"symlink_loop", "1",
         [](const fs::path& dir) {
             fs::create_symlink(dir / "loop-b.wav", dir / "loop-a.wav");
             fs::create_symlink(dir / "loop-a.wav", dir / "loop-b.wav");
             return at((dir / "loop-a.wav").string());
         },
         "the file cannot open!\n"},
        {"above_body_limit", "1",
         [](const fs::path& dir) {
             const std::string path = (dir / "huge.wav").string();
             const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
             EXPECT_GE(fd, 0);
             // Sparse: no blocks are written.
             if (fd >= 0) {
                 EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(internal::kMaxRecordingBytes + 1)), 0);
                 ::close(fd);
             }
             return at(path);
         },
         "the file is too large!\n"},
        // A regular file that delivers fewer bytes than its size says (sysfs
        // reports 4096 for short texts): the shrunk-file case, deterministically.
        {"shorter_than_its_size", "1",
         [](const fs::path&) {
             return file_whose_size_misleads(
                 "/sys/devices/system/cpu/online", [](off_t size) { return size > 64; },
                 "no sysfs file whose size exceeds its content here");
         },
         "the file cannot be read whole!\n"},
        // A regular file that delivers more than its size says (procfs reports 0).
        {"longer_than_its_size", "1",
         [](const fs::path&) {
             return file_whose_size_misleads(
                 "/proc/self/status", [](off_t size) { return size == 0; }, "no procfs file of size 0 here");
         },
         "the file changed while it was read!\n"},
    };
    return rows;
}

class BadInputs : public testing::TestWithParam<BadInputRow> {};

TEST_P(BadInputs, RefusedWithMessageAndNothingSent) {
    const BadInputRow& r = GetParam();
    TempDir tmp;
    const BadInput input = r.make(tmp.path());
    if (!input.skip.empty()) GTEST_SKIP() << input.skip;

    TestServer server;
    ASSERT_SERVER_UP(server);
    OmbrelDictraApi client;
    aim(client, server, r.source_type, "16k", "mp3");
    std::string response = "keep";
    const auto start = std::chrono::steady_clock::now();
    const Submission s = submit(client, input.path, response);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.printed, r.message);
    EXPECT_EQ(response, "keep");
    EXPECT_EQ(server.record_files(), 0u) << "the server saw a connection";
}

INSTANTIATE_TEST_SUITE_P(Rows, BadInputs, testing::ValuesIn(bad_inputs()),
                         [](const testing::TestParamInfo<BadInputRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- proxy

// The environment's proxy variables do not capture a submission either.
TEST(Submission, EnvironmentProxyIsIgnored) {
    ConnectionTrap trap;
    ASSERT_GT(trap.port(), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
    ScopedEnv a("https_proxy", proxy), b("HTTPS_PROXY", proxy), c("ALL_PROXY", proxy), d("no_proxy", std::nullopt),
        e("NO_PROXY", std::nullopt);
    TestServer server;
    ASSERT_SERVER_UP(server);
    OmbrelDictraApi client;
    aim(client, server, "0", "16k", "mp3");
    std::string response;
    const Submission s = submit(client, "https://audio.example/x.wav", response);
    EXPECT_EQ(s.result, 0) << s.printed;
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].verdict, "ok");
    EXPECT_EQ(trap.take_connections(), 0u);
}

}  // namespace
}  // namespace submission_test
