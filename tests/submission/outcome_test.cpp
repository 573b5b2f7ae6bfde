// Submit's outcome values against the loopback test server: each case's
// status, HTTP status, message and answer; Submit never prints; SendVoiceData
// prints exactly the outcome's message with its designed line break.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OmbrelDictraApi.h"
#include "capture.h"
#include "digest.h"
#include "files.h"
#include "submission_support.h"
#include "temp_dir.h"

namespace submission_test {
namespace {

using Status = OmbrelDictraStatus;

// What one case needs around the client: a server (or none), a closed port,
// a folder for recordings.
struct Scene {
    std::unique_ptr<TestServer> server;
    // Built for every case but used by connection_refused alone, which needs a port where nothing
    // listens.
    ClosedPort closed;
    TempDir dir;

    std::string recording() {
        const fs::path p = dir.path() / "clip.wav";
        // The explicit length of 16 keeps the three zero bytes: 4 for RIFF, 4 for the size field,
        // then WAVE and data. Without it the string would end at the first zero, after 5 bytes.
        // With the 2000 bytes appended, the file holds 2016.
        write_file(p, std::string("RIFF\x24\0\0\0WAVEdata", 16) + std::string(2000, '\x11'));
        return p.string();
    }
};

// One row of the table. The rows are filled by position, so a field added or moved here must be
// added or moved in every row.
struct OutcomeCase {
    const char* name;
    const char* server_mode;  // nullptr: no server
    const char* cert;         // the server's certificate pair
    // Sets up the client in the scene and returns the fileURI to submit.
    std::function<std::string(Scene&, OmbrelDictraApi&)> setup;
    Status status;
    // Stays 0 where the exchange yields no complete HTTP answer, including the case reset while it
    // is being received.
    long http_status;
    std::string message;  // the outcome's message
    // Held apart from message because the line break differs by case: an empty fileURI prints
    // without one, the other failures end with one.
    std::string printed;  // what SendVoiceData prints for it
    // Bounds the Submit call alone; setup and the later SendVoiceData are not timed.
    double max_seconds;
};

// GoogleTest finds this by argument lookup and prints the row's name in place of a dump of its
// bytes.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// There is no space after the colon, and the text must match libcurl's own wording letter for
// letter, since whole strings are compared.
std::string curl_said(const char* text) { return std::string("curl_easy_perform() failed:") + text; }

const std::vector<OutcomeCase>& outcome_cases() {
    static const std::vector<OutcomeCase> cases = {
        {"ok_200", "verify", "server",
         [](Scene& s, OmbrelDictraApi& c) {
             aim(c, *s.server);
             return s.recording();
         },
         Status::Ok, 200, "", "", 20},
        {"ok_500", "status500", "server",
         [](Scene& s, OmbrelDictraApi& c) {
             // A 500 is still a delivered answer, so the row expects Ok with http_status 500 and
             // nothing printed; Ok speaks of the exchange, not of the service's verdict.
             aim(c, *s.server);
             return s.recording();
         },
         Status::Ok, 500, "", "", 20},
        {"missing_file", "verify", "server",
         [](Scene& s, OmbrelDictraApi& c) {
             aim(c, *s.server);
             // The path is never written. The server runs all the same, so the test can check that
             // nothing reached it.
             return (s.dir.path() / "nothing.wav").string();
         },
         Status::FileError, 0, "the file cannot open!", "the file cannot open!\n", 20},
        {"directory", "verify", "server",
         [](Scene& s, OmbrelDictraApi& c) {
             aim(c, *s.server);
             return s.dir.path().string();
         },
         Status::FileError, 0, "the file is not a regular file!", "the file is not a regular file!\n", 20},
        {"empty_file_uri", "verify", "server",
         [](Scene& s, OmbrelDictraApi& c) {
             aim(c, *s.server);
             return std::string();
         },
         Status::InvalidArgument, 0, "fileURI cannot empty!", "fileURI cannot empty!", 20},
        {"connection_refused", nullptr, "server",
         [](Scene& s, OmbrelDictraApi& c) {
             // With no server to aim at, host and configuration are set by hand. The configuration
             // has to be valid, or Submit would stop at InvalidArgument before trying to connect.
             EXPECT_TRUE(c.SetServiceHost("localhost:" + std::to_string(s.closed.port())));
             EXPECT_TRUE(c.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "8k", "1", "wav"));
             return s.recording();
         },
         Status::TransportError, 0, curl_said("Couldn't connect to server"),
         curl_said("Couldn't connect to server") + "\n", 20},
        {"wrong_ca", "verify", "untrusted-server",
         [](Scene& s, OmbrelDictraApi& c) {
             aim(c, *s.server);
             return s.recording();
         },
         Status::TransportError, 0, curl_said("SSL peer certificate or SSH remote key was not OK"),
         curl_said("SSL peer certificate or SSH remote key was not OK") + "\n", 20},
        {"never_answers", "never", "server",
         [](Scene& s, OmbrelDictraApi& c) {
             aim(c, *s.server);
             // Set after aim, so nothing aim does can replace it. The row's bound of 4 seconds
             // leaves room above this limit of 2.
             EXPECT_TRUE(c.SetTimeout(2));
             return s.recording();
         },
         Status::Timeout, 0, curl_said("Timeout was reached"), curl_said("Timeout was reached") + "\n", 4},
        {"reset_mid_answer", "reset", "server",
         [](Scene& s, OmbrelDictraApi& c) {
             aim(c, *s.server);
             return s.recording();
         },
         Status::TransportError, 0, curl_said("Failure when receiving data from the peer"),
         curl_said("Failure when receiving data from the peer") + "\n", 20},
    };
    return cases;
}

class Outcomes : public testing::TestWithParam<OutcomeCase> {};

// Puts each row through Submit and then SendVoiceData with the same client and fileURI, so the two
// calls are compared on equal terms.
TEST_P(Outcomes, StatusMessageAndSilence) {
    const OutcomeCase& c = GetParam();
    Scene scene;
    if (c.server_mode != nullptr) {
        scene.server = std::make_unique<TestServer>(server_options(c.server_mode, c.cert));
        ASSERT_SERVER_UP(*scene.server);
    }

    // Declared after the scene, so it is destroyed first, while its server and folder still exist.
    OmbrelDictraApi client;
    const std::string uri = c.setup(scene, client);
    OmbrelDictraOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    const Captured printed = capture_output([&] { outcome = client.Submit(uri); });
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(outcome.status, c.status) << OmbrelDictraStatusName(outcome.status) << ": " << outcome.detail;
    EXPECT_EQ(outcome.ok(), c.status == Status::Ok);
    EXPECT_EQ(outcome.http_status, c.http_status);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
    EXPECT_LT(seconds, c.max_seconds);
    if (c.status == Status::Ok) {
        ASSERT_NE(scene.server, nullptr);
        // Read before SendVoiceData runs below, which in the Ok cases sends a second request and
        // would break the count of one.
        const auto requests = scene.server->requests();
        ASSERT_EQ(requests.size(), 1u) << scene.server->log();
        EXPECT_EQ(requests[0].verdict, "ok") << requests[0].why;
        // Compared with the response the server recorded, so the answer must arrive whole and
        // unaltered, for the 500 as well.
        EXPECT_EQ(outcome.answer, requests[0].response);
        EXPECT_TRUE(outcome.detail.empty());
    } else {
        EXPECT_EQ(outcome.answer, "");
        // Every failure must explain itself in detail, while answer stays empty even if part of
        // one had arrived.
        EXPECT_FALSE(outcome.detail.empty());
        // What reached the service: nothing, unless the failure is the exchange's own.
        if (c.status == Status::FileError || c.status == Status::InvalidArgument) {
            ASSERT_NE(scene.server, nullptr);
            EXPECT_EQ(scene.server->record_files(), 0u);
        }
    }

    // The designed call, same case: exactly the message and its line break.
    std::string response = "kept|";
    int result = 0;
    const std::string said = capture_stdout([&] { result = client.SendVoiceData(uri, response); });
    // The int result folds all failures into -1; a 500 still gives 0.
    EXPECT_EQ(result, c.status == Status::Ok ? 0 : -1);
    EXPECT_EQ(said, c.printed);
    if (c.status != Status::Ok) {
        // The text put in beforehand shows that a failed call leaves the caller's string
        // untouched.
        EXPECT_EQ(response, "kept|");
    }
}

// The row's name becomes the test's suffix, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Outcomes, testing::ValuesIn(outcome_cases()),
                         [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// A new client's configuration was never accepted: Submit sends nothing;
// SendVoiceData sends it as it always did and the service has its say.
TEST(Outcome, UnsetConfiguration) {
    TestServer server(server_options("verify"));
    ASSERT_SERVER_UP(server);
    TempDir dir;
    write_file(dir.path() / "a.wav", "RIFF....WAVE");
    OmbrelDictraApi client;
    // Host and CA bundle are set singly, without aim, because aim would also give the client a
    // configuration.
    ASSERT_TRUE(client.SetServiceHost(server.host()));
    ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));

    OmbrelDictraOutcome outcome;
    EXPECT_EQ(capture_stdout([&] { outcome = client.Submit((dir.path() / "a.wav").string()); }), "");
    EXPECT_EQ(outcome.status, Status::InvalidArgument);
    EXPECT_EQ(outcome.message, "the client has no valid configuration: SetOmbrelConfig has not accepted one!");
    // The message is general; the detail carries the reason the configuration was refused.
    EXPECT_NE(outcome.detail.find("SecretId cannot empty!"), std::string::npos) << outcome.detail;
    EXPECT_EQ(server.record_files(), 0u);

    std::string response;
    int result = -1;
    // Nothing is printed and the result is 0, because the service's refusal comes back as an
    // answer.
    EXPECT_EQ(capture_stdout([&] { result = client.SendVoiceData((dir.path() / "a.wav").string(), response); }), "");
    EXPECT_EQ(result, 0);
    // One request in total also confirms that the earlier Submit sent none.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].verdict, "bad");  // no SecretId, no valid engine: the service refuses it
}

TEST(Outcome, SubmitAudioSendsTheBytesAsAFile) {
    TestServer server(server_options("verify"));
    ASSERT_SERVER_UP(server);
    OmbrelDictraApi client;
    ASSERT_TRUE(client.SetServiceHost(server.host()));
    ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));
    // URL mode in the configuration: bytes from memory still go as a file.
    ASSERT_TRUE(client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "16k", "0", "mp3"));
    std::string audio(70001, '\0');
    // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, each run of 256 holds every byte
    // value, with the first zero at i = 219, so audio cut short at a zero byte would change the
    // digest.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 + 3);

    const OmbrelDictraOutcome outcome = client.SubmitAudio(audio);
    ASSERT_TRUE(outcome.ok()) << outcome.message << " / " << outcome.detail;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].verdict, "ok") << requests[0].why;
    EXPECT_NE(outcome.answer.find("\"DataSHA256\": \"" + sha256_hex(audio) + "\""), std::string::npos)
        << outcome.answer;
    // The ampersands pin the whole field, so a longer value such as 10 would not match.
    EXPECT_NE(requests[0].raw.find("&SourceType=1&"), std::string::npos);

    const OmbrelDictraOutcome empty = client.SubmitAudio("");
    EXPECT_EQ(empty.status, Status::InvalidArgument);
    // Still the one request from before: the empty audio was refused without being sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace submission_test
