// Submit's outcome values against the loopback test server: each case's
// status, HTTP status, message and answer; Submit never prints; SendVoiceData
// prints exactly the outcome's message with its designed line break. The
// message sink and the time limit.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OmbrelDictraApi.h"
#include "transport_helpers.h"

namespace transport_test {
namespace {

using Status = OmbrelDictraStatus;

// What one case needs around the client: a server (or none), a closed port,
// a folder for recordings.
struct Scene {
    // Null for a case without a server mode; such a case must not call aim(), which dereferences
    // it.
    std::unique_ptr<TestServer> server;
    ClosedPort closed;
    TempDir dir;

    std::string recording() {
        const fs::path p = dir.path() / "clip.wav";
        // The header text holds NUL bytes, so its length is passed: 4 + 4 + 4 + 4 = 16. Taken as a
        // plain C string it would end after five bytes, at the first NUL. The file comes to 2016
        // bytes.
        write_file(p, std::string("RIFF\x24\0\0\0WAVEdata", 16) + std::string(2000, '\x11'));
        return p.string();
    }
    // A client configured for the server, trusting the test CA.
    void aim(OmbrelDictraApi& client, const char* source_type = "1") {
        // A failing ASSERT leaves only aim(), not the setup or the test that called it; the case
        // then runs on with a half-configured client and fails further down as well.
        ASSERT_TRUE(client.SetServiceHost(server->host()));
        ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));
        ASSERT_TRUE(client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "8k", source_type, "wav"));
    }
};

struct OutcomeCase {
    const char* name;
    const char* server_mode;  // nullptr: no server
    const char* cert;         // the server's certificate pair
    // Sets up the client in the scene and returns the fileURI to submit.
    std::function<std::string(Scene&, OmbrelDictraApi&)> setup;
    Status status;
    // 0 in each failing case of the table, even where the server had begun to answer, as in
    // reset_mid_answer.
    long http_status;
    std::string message;  // the outcome's message
    // Kept apart from message because the line break is not uniform: "the file cannot open!" is
    // printed with one, "fileURI cannot empty!" without.
    std::string printed;  // what SendVoiceData prints for it
    // Bounds the Submit call alone; the SendVoiceData call that follows is not timed.
    double max_seconds;
};

// GoogleTest finds this by argument-dependent lookup and names the case in its output, instead of
// dumping the bytes of the struct.
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

// The texts passed in are libcurl's own error strings, so the rows that use them depend on
// libcurl's wording as well as on the client's prefix.
std::string curl_said(const char* text) { return std::string("curl_easy_perform() failed:") + text; }

const std::vector<OutcomeCase>& outcome_cases() {
    // Status::Ok means that an answer arrived whole, whatever the service said in it: ok_500
    // expects Ok beside an HTTP status of 500, and callers have to look at http_status for the
    // rest.
    static const std::vector<OutcomeCase> cases = {
        {"ok_200", "verify", "server",
         [](Scene& s, OmbrelDictraApi& c) { s.aim(c); return s.recording(); }, Status::Ok, 200, "", "", 20},
        {"ok_500", "status500", "server",
         [](Scene& s, OmbrelDictraApi& c) { s.aim(c); return s.recording(); }, Status::Ok, 500, "", "", 20},
        {"missing_file", "verify", "server",
         [](Scene& s, OmbrelDictraApi& c) { s.aim(c); return (s.dir.path() / "nothing.wav").string(); },
         Status::FileError, 0, "the file cannot open!", "the file cannot open!\n", 20},
        {"directory", "verify", "server",
         [](Scene& s, OmbrelDictraApi& c) { s.aim(c); return s.dir.path().string(); },
         Status::FileError, 0, "the file is not a regular file!", "the file is not a regular file!\n", 20},
        {"empty_file_uri", "verify", "server",
         [](Scene& s, OmbrelDictraApi& c) { s.aim(c); return std::string(); },
         Status::InvalidArgument, 0, "fileURI cannot empty!", "fileURI cannot empty!", 20},
        {"connection_refused", nullptr, "server",
         [](Scene& s, OmbrelDictraApi& c) {
             // aim() is no use here, as there is no server to ask for its host. The CA bundle can
             // stay unset because the connection fails before TLS begins. The checks are EXPECT,
             // not ASSERT, since ASSERT returns without a value and this lambda has to return a
             // string.
             EXPECT_TRUE(c.SetServiceHost("localhost:" + std::to_string(s.closed.port())));
             EXPECT_TRUE(c.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "8k", "1", "wav"));
             return s.recording();
         },
         Status::TransportError, 0, curl_said("Couldn't connect to server"),
         curl_said("Couldn't connect to server") + "\n", 20},
        {"wrong_ca", "verify", "untrusted-server",
         [](Scene& s, OmbrelDictraApi& c) { s.aim(c); return s.recording(); }, Status::TransportError, 0,
         curl_said("SSL peer certificate or SSH remote key was not OK"),
         curl_said("SSL peer certificate or SSH remote key was not OK") + "\n", 20},
        {"never_answers", "never", "server",
         [](Scene& s, OmbrelDictraApi& c) {
             s.aim(c);
             // Comes after aim() and replaces the default limit of 100 seconds. The row allows
             // less than 4 seconds, so one wait of 2 seconds passes and two full waits in a row
             // would not.
             EXPECT_TRUE(c.SetTimeout(2));
             return s.recording();
         },
         Status::Timeout, 0, curl_said("Timeout was reached"), curl_said("Timeout was reached") + "\n", 4},
        {"reset_mid_answer", "reset", "server",
         [](Scene& s, OmbrelDictraApi& c) { s.aim(c); return s.recording(); }, Status::TransportError, 0,
         curl_said("Failure when receiving data from the peer"),
         curl_said("Failure when receiving data from the peer") + "\n", 20},
    };
    return cases;
}

class Outcomes : public testing::TestWithParam<OutcomeCase> {};

// Each case runs twice on the same client and server, first through Submit and then through
// SendVoiceData. The server's records are examined between the two calls, because the second one
// adds a request of its own in the successful cases.
TEST_P(Outcomes, StatusMessageAndSilence) {
    const OutcomeCase& c = GetParam();
    Scene scene;
    if (c.server_mode != nullptr) {
        // The server has to be up before setup runs, as aim() reads its host and port.
        scene.server = std::make_unique<TestServer>(server_options(c.server_mode, c.cert));
        ASSERT_SERVER_UP(*scene.server);
    }

    OmbrelDictraApi client;
    const std::string uri = c.setup(scene, client);
    OmbrelDictraOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    // Both streams are captured, so a message that moved from stdout to stderr would be noticed
    // too.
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
        // Stops a successful row without a server mode here, before the null pointer is used
        // below.
        ASSERT_NE(scene.server, nullptr);
        const auto requests = scene.server->requests();
        // Exactly one request: a repeated submission would fail the case even if its answer were
        // right.
        ASSERT_EQ(requests.size(), 1u) << scene.server->log();
        EXPECT_EQ(requests[0].verdict, "ok") << requests[0].why;
        // Compared with the server's own record of what it sent, so a shortened or altered answer
        // shows.
        EXPECT_EQ(outcome.answer, requests[0].response);
        EXPECT_TRUE(outcome.detail.empty());
    } else {
        EXPECT_EQ(outcome.answer, "");
        // message is the fixed text that the table checks word for word; detail is only required
        // to be there on failure and absent on success.
        EXPECT_FALSE(outcome.detail.empty());
        // What reached the service: nothing, unless the failure is the exchange's own.
        if (c.status == Status::FileError || c.status == Status::InvalidArgument) {
            // These two statuses mean that the client refused the input itself, so not even a
            // partial exchange may have been recorded. Other failures, such as a reset, happen
            // after contact and are not held to this.
            ASSERT_NE(scene.server, nullptr);
            EXPECT_EQ(scene.server->record_files(), 0u);
        }
    }

    // The designed call, same case: exactly the message and its line break.
    std::string response = "kept|";
    int result = 0;
    // The response string starts with a marker so that a failed call can be shown to leave the
    // caller's text alone. For never_answers this waits out the 2 seconds a second time.
    const std::string said = capture_stdout([&] { result = client.SendVoiceData(uri, response); });
    // The return value follows the transport, not the HTTP status, so ok_500 gives 0 as well.
    EXPECT_EQ(result, c.status == Status::Ok ? 0 : -1);
    EXPECT_EQ(said, c.printed);
    if (c.status != Status::Ok) {
        EXPECT_EQ(response, "kept|");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Outcomes, testing::ValuesIn(outcome_cases()),
                         [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// A new client's configuration was never accepted: Submit sends nothing;
// SendVoiceData sends it as it always did and the service has its say.
TEST(Outcome, UnsetConfiguration) {
    // Host and CA are set properly, so the missing configuration is the only thing that can stop
    // Submit. Submit goes first and must leave no record; the one request found at the end is then
    // surely SendVoiceData's.
    TestServer server(server_options("verify"));
    ASSERT_SERVER_UP(server);
    TempDir dir;
    write_file(dir.path() / "a.wav", "RIFF....WAVE");
    OmbrelDictraApi client;
    ASSERT_TRUE(client.SetServiceHost(server.host()));
    ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));

    OmbrelDictraOutcome outcome;
    EXPECT_EQ(capture_stdout([&] { outcome = client.Submit((dir.path() / "a.wav").string()); }), "");
    EXPECT_EQ(outcome.status, Status::InvalidArgument);
    EXPECT_EQ(outcome.message, "the client has no valid configuration: SetOmbrelConfig has not accepted one!");
    // The message is general and the detail carries the reason, in the words that SetOmbrelConfig
    // uses for an empty SecretId.
    EXPECT_NE(outcome.detail.find("SecretId cannot empty!"), std::string::npos) << outcome.detail;
    EXPECT_EQ(server.record_files(), 0u);

    std::string response;
    // Starts at the failure value, so the 0 expected below has to come from the call.
    int result = -1;
    EXPECT_EQ(capture_stdout([&] { result = client.SendVoiceData((dir.path() / "a.wav").string(), response); }), "");
    // 0 although the server's verdict on the request is "bad": an answer came back, and judging it
    // is left to the caller.
    EXPECT_EQ(result, 0);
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
    // 7 has no factor in common with 256, so every run of 256 bytes holds each byte value once.
    // Index 1 gives 10 (a line feed), index 5 gives 38 ('&') and index 219 gives 1536, which is 0
    // in a byte: values that a faulty encoding or a C string would damage.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 7 + 3);

    const OmbrelDictraOutcome outcome = client.SubmitAudio(audio);
    ASSERT_TRUE(outcome.ok()) << outcome.message << " / " << outcome.detail;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].verdict, "ok") << requests[0].why;
    // The answer carries a digest of the data as the server received it, so equality shows that
    // all 70001 bytes arrived unchanged.
    EXPECT_NE(outcome.answer.find("\"DataSHA256\": \"" + sha256_hex(audio) + "\""), std::string::npos) << outcome.answer;
    // The ampersands on both sides rule out a longer value such as 10 and a longer parameter name
    // ending in SourceType.
    EXPECT_NE(requests[0].raw.find("&SourceType=1&"), std::string::npos);

    // Empty audio is refused before anything is sent: the request count stays at the 1 of the
    // first submission.
    const OmbrelDictraOutcome empty = client.SubmitAudio("");
    EXPECT_EQ(empty.status, Status::InvalidArgument);
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---------------------------------------------------------------- message sink

TEST(MessageSink, GetsEveryMessageInOrderAndStdoutNothing) {
    OmbrelDictraApi client;
    std::vector<std::string> seen;
    client.SetMessageSink([&seen](const std::string& m) { seen.push_back(m); });
    std::string response;
    // Eleven calls, nine messages: the accepted SetOmbrelConfig has nothing to tell and Submit
    // reports only through its outcome. A new call in this block needs its message at the same
    // place in the expected list.
    const std::string out = capture_stdout([&] {
        EXPECT_FALSE(client.SetOmbrelConfig("", "k", "8k", "1", "wav"));
        EXPECT_FALSE(client.SetOmbrelConfig("id", "k", "32k", "1", "wav"));
        EXPECT_FALSE(client.SetServiceHost("bad host"));
        EXPECT_FALSE(client.SetCaBundle("/nonexistent/ca.pem"));
        EXPECT_FALSE(client.SetProxy("ftp://proxy"));
        // 0 and 3601 lie just outside the accepted range of 1 to 3600, one on each side.
        EXPECT_FALSE(client.SetTimeout(0));
        EXPECT_FALSE(client.SetTimeout(3601));
        EXPECT_TRUE(client.SetOmbrelConfig("id", "k", "8k", "1", "wav"));
        EXPECT_EQ(client.SendVoiceData("", response), -1);
        EXPECT_EQ(client.SendVoiceData("/nonexistent/clip.wav", response), -1);
        EXPECT_EQ(client.Submit("/nonexistent/clip.wav").status, Status::FileError);  // Submit never tells
    });
    EXPECT_EQ(out, "");
    // The sink gets the text exactly as stdout would, with the line break where the message has
    // one, so the endings differ on purpose and are part of the comparison.
    const std::vector<std::string> expected = {
        "SecretId cannot empty!",
        "EngSerViceType must be 8k or 16k!",
        "the service host must be a host name with an optional :port!\n",
        "the CA bundle must be a readable regular file!\n",
        "the proxy must be an http, https or socks5 URL!\n",
        "the time limit must be 1 to 3600 seconds!\n",
        "the time limit must be 1 to 3600 seconds!\n",
        "fileURI cannot empty!",
        "the file cannot open!\n",
    };
    EXPECT_EQ(seen, expected);
    // The two refused limits changed nothing: the default is still in force.
    EXPECT_EQ(client.Timeout(), 100);
}

TEST(MessageSink, DefaultIsStdoutAndEmptySilences) {
    OmbrelDictraApi client;
    EXPECT_EQ(capture_stdout([&] { client.SetTimeout(-5); }), "the time limit must be 1 to 3600 seconds!\n");
    // An empty function turns messages off; it does not bring back the default output to stdout.
    client.SetMessageSink({});
    std::string response;
    // These three calls all fail with a message under the default sink, so silence here is the
    // sink's doing. stderr is captured too, to show that nothing is diverted there.
    const Captured printed = capture_output([&] {
        client.SetOmbrelConfig("", "", "", "", "");
        client.SetTimeout(99999);
        client.SendVoiceData("/nonexistent/clip.wav", response);
    });
    EXPECT_EQ(printed.out, "");
    EXPECT_EQ(printed.err, "");
}

TEST(MessageSink, ThrowingSinkNeverReachesTheCaller) {
    OmbrelDictraApi client;
    client.SetMessageSink([](const std::string&) { throw std::runtime_error("sink broke"); });
    // Starts as true, so the false checked below proves that the setter returned normally with its
    // refusal after the sink threw.
    bool result = true;
    EXPECT_NO_THROW(result = client.SetOmbrelConfig("", "k", "8k", "1", "wav"));
    EXPECT_FALSE(result);
}

// A copy takes the sink and every setting along.
TEST(MessageSink, CopiedWithTheSettings) {
    std::vector<std::string> seen;
    OmbrelDictraApi original;
    original.SetMessageSink([&seen](const std::string& m) { seen.push_back(m); });
    ASSERT_TRUE(original.SetServiceHost("localhost:1234"));
    ASSERT_TRUE(original.SetTimeout(7));
    OmbrelDictraApi copy(original);
    EXPECT_EQ(copy.ServiceHost(), "localhost:1234");
    EXPECT_EQ(copy.Timeout(), 7);
    // 0 is refused, and the copy reports that through the sink it took over. The earlier settings
    // were accepted silently, so exactly one message is expected in the vector shared with the
    // original.
    copy.SetTimeout(0);
    EXPECT_EQ(seen.size(), 1u);
    OmbrelDictraApi assigned;
    // Assignment is checked apart from copy construction, and from a client that is itself a copy,
    // so the settings have passed through both.
    assigned = copy;
    EXPECT_EQ(assigned.ServiceHost(), "localhost:1234");
}

// Separate clients on separate threads: each sink hears only its own client.
TEST(MessageSink, ThreadsHearOnlyTheirOwnClient) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    // Sized before the threads start and not resized afterwards: each thread appends only to its
    // own element, so no lock is needed. Growing the outer vector meanwhile would move the
    // elements under the other threads.
    std::vector<std::vector<std::string>> heard(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run; heard
        // is captured by reference and outlives them, as they are joined below.
        threads.emplace_back([t, &heard] {
            OmbrelDictraApi client;
            client.SetMessageSink([t, &heard](const std::string& m) { heard[t].push_back(m); });
            std::string response;
            for (int i = 0; i < kRounds; ++i) {
                // Even threads pass 0 and -2, both under the minimum of 1, so every round yields
                // exactly one message; odd threads get theirs from the empty fileURI.
                if (t % 2 == 0) client.SetTimeout(-t);
                else client.SendVoiceData("", response);
            }
        });
    }
    // Joining all threads first makes their writes visible here and ends them before the vectors
    // are read.
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        // Count and text together detect a message that went astray: between an even and an odd
        // thread the text differs, while between threads 0 and 2, which share a text, only the
        // count of 50 would be off.
        ASSERT_EQ(heard[t].size(), static_cast<std::size_t>(kRounds));
        const std::string own = t % 2 == 0 ? "the time limit must be 1 to 3600 seconds!\n" : "fileURI cannot empty!";
        for (const std::string& m : heard[t]) EXPECT_EQ(m, own);
    }
}

}  // namespace
}  // namespace transport_test
