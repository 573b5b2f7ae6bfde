// The demo program as an operator runs it: credentials and settings from the
// environment, ./test.wav from its folder, and exactly these output bytes and
// exit statuses. Then the secret key's hygiene on every demo path and every
// client error path: it appears in no output and in no byte the server got.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "OmbrelDictraApi.h"
#include "capture.h"
#include "files.h"
#include "process.h"
#include "temp_dir.h"
#include "test_server.h"

namespace {

using namespace ombrel_test;

// A key that is easy to spot in any of its usual encodings.
const std::string kLeakyKey = "S3cr3t-K3y/do+not=leak 7f1c";
// Searched as plain, case-sensitive substrings, which is why hex is listed in both letter cases.
// The fragment catches output that holds only the end of the key.
const std::vector<std::string> kLeakyKeyForms = {
    kLeakyKey,
    "leak 7f1c",                                               // a fragment
    "S3cr3t-K3y%2Fdo%2Bnot%3Dleak%207f1c",                     // percent-encoded
    "S3cr3t-K3y%252Fdo%252Bnot%253Dleak%25207f1c",             // twice
    "UzNjcjN0LUszeS9kbytub3Q9bGVhayA3ZjFj",                    // base64
    "5333637233742d4b33792f646f2b6e6f743d6c65616b2037663163",  // hex
    "5333637233742D4B33792F646F2B6E6F743D6C65616B2037663163",
};

// Compared byte for byte, odd spacing included, and with no newline at the end.
const char* const kConfigFailed = "the params are wrong ,please check out.";
const char* const kSendFailed = "send voice data may have some wrong.";

// One run of the demo: what it is given, then what must come of it. The same rows serve the
// exact-output test and the secret key test, so a new row is checked by both.
struct DemoRow {
    const char* name;
    const char* mode;  // server mode; "" no server, the host is a refused port
    const char* cert;  // server certificate
    bool with_id;
    bool with_key;
    const char* host;     // OMBREL_DICTRA_HOST; nullptr: the server's host
    const char* ca;       // OMBREL_CA_BUNDLE: file in the PKI, "" unset, "/..." literal path
    bool with_wav;        // test.wav in the demo's folder
    const char* stdout_;  // exact standard output; nullptr: the server's answer + "\n"
    // A process status keeps only the low eight bits, so -1 shows as 255 and -2 as 254. The rows
    // expect 255 for a refused configuration, 254 for a failed send and 0 once an answer came,
    // even an HTTP 500.
    int exit_status;
    int requests;  // requests the server must have seen (verdict ok)
};

// GoogleTest finds this overload by argument lookup and prints the row's name instead of the
// struct's raw bytes.
void PrintTo(const DemoRow& r, std::ostream* os) { *os << r.name; }

// The rows below keep c_str() pointers into these strings, so they must be defined before
// kDemoRows, stay at namespace scope and never be modified. There is no newline between the two
// messages here, unlike in the host, CA and file messages.
const std::string kNoId = std::string("SecretId cannot empty!") + kConfigFailed;
const std::string kNoKey = std::string("SecretKey cannot empty!") + kConfigFailed;
const std::string kBadHost =
    std::string("the service host must be a host name with an optional :port!\n") + kConfigFailed;
const std::string kBadCa = std::string("the CA bundle must be a readable regular file!\n") + kConfigFailed;
const std::string kNoWav = std::string("the file cannot open!\n") + kSendFailed;
// The words after the colon are libcurl's own error text, so this and the next string depend on
// the wording of the libcurl in use.
const std::string kRefused = std::string("curl_easy_perform() failed:Couldn't connect to server\n") + kSendFailed;
const std::string kUntrusted =
    std::string("curl_easy_perform() failed:SSL peer certificate or SSH remote key was not OK\n") + kSendFailed;

// A row's position has no meaning, but its values depend on each other: a null stdout_ needs at
// least one request, since the expected output is then taken from the first recorded answer. The
// first row lacks both credentials and expects only the SecretId message.
const DemoRow kDemoRows[] = {
    {"no_credentials", "verify", "server", false, false, nullptr, "ca.pem", true, kNoId.c_str(), 255, 0},
    {"no_secret_key", "verify", "server", true, false, nullptr, "ca.pem", true, kNoKey.c_str(), 255, 0},
    {"refused_host", "verify", "server", true, true, "a/b", "ca.pem", true, kBadHost.c_str(), 255, 0},
    {"refused_ca_bundle", "verify", "server", true, true, nullptr, "/nonexistent/ca.pem", true, kBadCa.c_str(), 255, 0},
    {"missing_test_wav", "verify", "server", true, true, nullptr, "ca.pem", false, kNoWav.c_str(), 254, 0},
    {"nothing_listening", "", "server", true, true, nullptr, "ca.pem", true, kRefused.c_str(), 254, 0},
    {"untrusted_certificate", "verify", "untrusted-server", true, true, nullptr, "ca.pem", true, kUntrusted.c_str(),
     254, 0},
    // Without OMBREL_CA_BUNDLE the system's trusted set applies, which does
    // not hold the throwaway CA.
    {"system_trust_set_refuses_test_ca", "verify", "server", true, true, nullptr, "", true, kUntrusted.c_str(), 254, 0},
    {"success", "verify", "server", true, true, nullptr, "ca.pem", true, nullptr, 0, 1},
    {"empty_answer", "empty", "server", true, true, nullptr, "ca.pem", true, "\n", 0, 1},
    {"http_500_with_body", "status500", "server", true, true, nullptr, "ca.pem", true, nullptr, 0, 1},
};

// Holds the server beyond run_demo, so that the caller can still read its requests and record
// folder. It stays empty for a row without a server mode.
struct DemoRun {
    ProgramResult result;
    std::optional<TestServer> server;
    std::string wav;
};

// Runs the demo for row r with secret key `key` (the server verifies with it).
void run_demo(const DemoRow& r, const std::string& key, DemoRun& run) {
    TempDir cwd;
    ClosedPort closed;
    std::string host = "127.0.0.1:" + std::to_string(closed.port());
    // An empty mode string starts no server and leaves the host at the closed port, where the
    // connection is refused.
    if (*r.mode) {
        ServerOptions options = server_options(r.mode, r.cert);
        options.secret_key = key;
        run.server.emplace(options);
        ASSERT_TRUE(run.server->started()) << run.server->error();
        host = run.server->host();
    }
    // Only looks like a WAV: 16 + 600 + 1 + 4 = 621 bytes. The NUL near the end would cut the
    // upload to 616 bytes if the data were ever handled as a C string.
    run.wav = "RIFF....WAVEfmt " + std::string(600, '\x7f') + std::string(1, '\0') + "data";
    if (r.with_wav) {
        ASSERT_TRUE(write_file(cwd.path() / "test.wav", run.wav));
    }

    std::vector<std::string> env;
    // A credential the row withholds is left out of the list altogether, not passed as an empty
    // value.
    if (r.with_id) env.push_back(std::string("OMBREL_SECRET_ID=") + kTestSecretId);
    if (r.with_key) env.push_back("OMBREL_SECRET_KEY=" + key);
    env.push_back("OMBREL_DICTRA_HOST=" + std::string(r.host ? r.host : host));
    // Three cases: an empty string adds no variable, a leading slash passes the path untouched,
    // and any other value names a file that pki_file turns into a path.
    if (*r.ca) env.push_back("OMBREL_CA_BUNDLE=" + (r.ca[0] == '/' ? std::string(r.ca) : pki_file(r.ca).string()));
    // The temporary folder is the working directory because the demo looks for ./test.wav there.
    run.result = run_program({OMBREL_DEMO_PATH}, env, cwd.path(), 30);
    ASSERT_TRUE(run.result.started) << run.result.err;
    ASSERT_FALSE(run.result.timed_out);
}

class Demo : public testing::TestWithParam<DemoRow> {};

TEST_P(Demo, ExactOutputAndExitStatus) {
    const DemoRow& r = GetParam();
    DemoRun run;
    run_demo(r, kTestSecretKey, run);
    // A failed ASSERT inside run_demo returns only from that function, so the test has to stop
    // here itself before it reads a half-filled run.
    if (HasFatalFailure()) return;

    std::vector<ServerRecord> requests;
    if (run.server) requests = run.server->requests();
    // Fatal on purpose, because the lines below index the first request. Without a server the list
    // is empty and matches the row's 0.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(r.requests));
    for (const ServerRecord& rec : requests) EXPECT_EQ(rec.verdict, "ok") << rec.why;

    // A null stdout_ means that the demo must print the server's answer unchanged plus one
    // newline, whatever the HTTP status was.
    const std::string expected = r.stdout_ ? std::string(r.stdout_) : requests.at(0).response + "\n";
    EXPECT_EQ(run.result.out, expected);
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.result.exit_status, r.exit_status);
    EXPECT_EQ(run.result.signal, 0);
    // Only the verify mode's answer is read as JSON. Its DataLen is a string and must equal the
    // full file size, \"621\", which shows that the bytes after 0x7f and NUL arrived too.
    if (r.with_wav && r.requests > 0 && std::string(r.mode) == "verify") {
        const auto answer = nlohmann::json::parse(requests[0].response, nullptr, false);
        EXPECT_EQ(answer.value("DataLen", ""), std::to_string(run.wav.size()));
    }
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Paths, Demo, testing::ValuesIn(kDemoRows),
                         [](const testing::TestParamInfo<DemoRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- secret hygiene

void expect_no_key(const std::string& where, const std::string& bytes) {
    // Non-fatal checks, so one run reports each form that was found. A raw leak fails at least
    // twice, as the fragment is part of the key.
    for (const std::string& form : kLeakyKeyForms)
        EXPECT_EQ(bytes.find(form), std::string::npos) << "the secret key (as \"" << form << "\") appears in " << where;
}

// Looks through the raw requests, the answers and then the files in the server's record folder.
void expect_server_saw_no_key(const TestServer& server) {
    for (const ServerRecord& rec : server.requests()) {
        expect_no_key("request " + std::to_string(rec.n), rec.raw);
        expect_no_key("answer " + std::to_string(rec.n), rec.response);
    }
    // With an error code passed, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(server.record_dir(), ec))
        expect_no_key(entry.path().filename().string(), read_file(entry.path()));
}

// Repeats the demo table with the recognisable key in place of the usual one. The key goes to both
// the demo and the server, so signatures still match.
TEST(SecretHygiene, DemoPaths) {
    for (const DemoRow& r : kDemoRows) {
        SCOPED_TRACE(r.name);
        DemoRun run;
        run_demo(r, kLeakyKey, run);
        // Confirms that the run ended the way its row describes, so the search below covers the
        // intended path.
        EXPECT_EQ(run.result.exit_status, r.exit_status);
        expect_no_key("standard output", run.result.out);
        expect_no_key("standard error", run.result.err);
        if (run.server) {
            // The server verified the signature, so the key was really used.
            for (const ServerRecord& rec : run.server->requests()) EXPECT_EQ(rec.verdict, "ok") << rec.why;
            expect_server_saw_no_key(*run.server);
        }
    }
}

// Drives the client class directly in this process, reaching failures that the demo table lacks,
// such as a FIFO, a folder as input or a connection reset.
TEST(SecretHygiene, ClientErrorPaths) {
    TempDir tmp;
    ASSERT_TRUE(write_file(tmp.path() / "rec.wav", "RIFF"));
    fs::create_directory(tmp.path() / "folder");
    // Nothing opens the write end, so a plain blocking open for reading would hang the test here.
    ASSERT_EQ(::mkfifo((tmp.path() / "pipe").c_str(), 0600), 0);

    struct Step {
        const char* name;
        const char* mode;
        const char* cert;
        const char* source_type;
        std::string uri;
    };
    // Source type 1 goes with a local path and 0 with a URL. The steps do not state an expected
    // result, because only the absence of the key is being tested.
    const std::vector<Step> steps = {
        {"success_file", "verify", "server", "1", (tmp.path() / "rec.wav").string()},
        {"success_url", "verify", "server", "0", "https://audio.example/a.wav"},
        {"http_500", "status500", "server", "1", (tmp.path() / "rec.wav").string()},
        {"missing_file", "verify", "server", "1", (tmp.path() / "absent.wav").string()},
        {"directory", "verify", "server", "1", (tmp.path() / "folder").string()},
        {"fifo", "verify", "server", "1", (tmp.path() / "pipe").string()},
        {"empty_uri", "verify", "server", "0", ""},
        {"close_mid_answer", "close-mid", "server", "1", (tmp.path() / "rec.wav").string()},
        {"reset", "reset", "server", "0", "https://audio.example/a.wav"},
        {"malformed_status", "malformed-status", "server", "0", "https://audio.example/a.wav"},
        {"wrong_host_certificate", "verify", "otherhost", "0", "https://audio.example/a.wav"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ServerOptions options = server_options(step.mode, step.cert);
        options.secret_key = kLeakyKey;
        // A new server for each step keeps its records apart, so a find is reported under the
        // right step name.
        TestServer server(options);
        ASSERT_SERVER_UP(server);
        OmbrelDictraApi client;
        ASSERT_TRUE(client.SetServiceHost(server.host()));
        ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));
        // The key is first handed over inside the capture, so whatever the client prints from then
        // on is searched. The answer string is local to the lambda and is therefore checked there.
        const Captured c = capture_output([&] {
            ASSERT_TRUE(client.SetOmbrelConfig(kTestSecretId, kLeakyKey, "8k", step.source_type, "wav"));
            std::string response;
            client.SendVoiceData(step.uri, response);
            expect_no_key("the answer string", response);
        });
        expect_no_key("standard output", c.out);
        expect_no_key("standard error", c.err);
        expect_server_saw_no_key(server);
        for (const ServerRecord& rec : server.requests()) EXPECT_EQ(rec.verdict, "ok") << rec.why;
    }

    // Refused configurations print their message, never the key.
    const Captured c = capture_output([&] {
        OmbrelDictraApi client;
        // Each of the four calls has one bad argument and is otherwise valid. \"8K\" and \"WAV\"
        // show that the values are case-sensitive.
        client.SetOmbrelConfig(kTestSecretId, kLeakyKey, "8K", "1", "wav");
        client.SetOmbrelConfig(kTestSecretId, kLeakyKey, "8k", "2", "wav");
        client.SetOmbrelConfig(kTestSecretId, kLeakyKey, "8k", "1", "WAV");
        client.SetOmbrelConfig("", kLeakyKey, "8k", "1", "wav");
    });
    // The messages follow the order of the calls and run together because none ends in a newline.
    // The exact match also rules out extra output.
    EXPECT_EQ(c.out,
              "EngSerViceType must be 8k or 16k!SourceType must be 0 or 1!VoiceFormat must be mp3 or wav!"
              "SecretId cannot empty!");
    expect_no_key("standard output", c.out);
    expect_no_key("standard error", c.err);
}

}  // namespace
