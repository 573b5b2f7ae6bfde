// Connection::post, what every submission sends with, against a real HTTPS
// server on 127.0.0.1 that answers well, badly or not at all: the answer
// arrives exact, every failure carries libcurl's own text and ends within
// its time limit, redirects are not followed, and proxy variables in the
// environment are ignored.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture.h"
#include "failure_assertions.h"
#include "internal/audio_key.h"
#include "internal/connection.h"
#include "internal/request_body.h"
#include "internal/signing.h"
#include "scoped_env.h"
#include "test_server.h"

namespace {

using namespace ombrel_test;
namespace internal = ombrel_dictra::internal;

constexpr int kLongLimit = 20;  // for exchanges that are expected to complete

// A complete signed URL-mode body for host, as a submission would send it,
// under the test server's default credentials.
std::string signed_url_body(const std::string& host, const std::string& url = "https://audio.example/a b.wav") {
    OmbrelDictraConfig config{kTestSecretId, kTestSecretKey, "8k", "0", "wav"};
    char key[17] = {0};
    EXPECT_NE(internal::rand_str(key, 16), nullptr);
    std::string body;
    EXPECT_SUCCEEDS(
        internal::make_url_body(config, host, url, static_cast<std::int64_t>(std::time(nullptr)), key, body));
    return body;
}

struct Exchange {
    int result = 0;        // 0 when an answer arrived, -1 on a failure
    std::string printed;   // the failure's text as SendVoiceData prints it; empty without one
    std::string answer;    // the answer string afterwards
    std::string captured;  // what reached standard output meanwhile: never anything
    double seconds = 0;
};

// One Connection::post on a fresh connection, with stdout captured and the
// time it took.
Exchange exchange(const std::string& body, int timeout, const internal::TransportSettings& settings,
                  const std::string& answer_before = "") {
    Exchange e;
    e.answer = answer_before;
    internal::TransportSettings s = settings;
    s.timeout = timeout;
    internal::Connection connection;
    const auto start = std::chrono::steady_clock::now();
    internal::Exchange done;
    e.captured = capture_stdout([&] { done = connection.post(body, e.answer, s); });
    e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (done.failure) {
        e.result = -1;
        e.printed = done.failure->printed();
    }
    EXPECT_EQ(e.captured, "");
    return e;
}

std::string curl_failure(const char* curl_text) {
    return std::string("curl_easy_perform() failed:") + curl_text + "\n";
}

internal::TransportSettings settings_for(const TestServer& server) {
    return {server.host(), pki_file("ca.pem").string(), ""};
}

// ---------------------------------------------------------------- answers

struct AnswerRow {
    const char* mode;
    bool expect_verdict_ok;  // the answer is the server's verdict on our request
};

void PrintTo(const AnswerRow& r, std::ostream* os) { *os << r.mode; }

class Answers : public testing::TestWithParam<AnswerRow> {};

// The answer's body is appended to what the caller's string already held,
// byte for byte as the server sent it, whatever the HTTP status.
TEST_P(Answers, ArriveExactAndAppended) {
    TestServer server(server_options(GetParam().mode));
    ASSERT_SERVER_UP(server);
    const Exchange e = exchange(signed_url_body(server.host()), kLongLimit, settings_for(server), "before|");
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.printed, "");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u) << server.log();
    EXPECT_EQ(requests[0].verdict, "ok") << requests[0].why;
    EXPECT_EQ(e.answer, "before|" + requests[0].response);
    if (GetParam().expect_verdict_ok) {
        EXPECT_NE(e.answer.find("\"verdict\": \"ok\""), std::string::npos) << e.answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Answers,
                         testing::Values(AnswerRow{"verify", true},      // plain 200 with Content-Length
                                         AnswerRow{"chunked", true},     // ~7 KB in 1..13-byte chunks
                                         AnswerRow{"status500", false},  // 500 with a body: still a completed exchange
                                         AnswerRow{"redirect", false}),  // 302: its own body, not followed
                         [](const testing::TestParamInfo<AnswerRow>& info) {
                             std::string name = info.param.mode;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

TEST(Transport, ChunkedAnswerIsLargeEnoughToMatter) {
    TestServer server(server_options("chunked"));
    ASSERT_SERVER_UP(server);
    const Exchange e = exchange(signed_url_body(server.host()), kLongLimit, settings_for(server));
    EXPECT_EQ(e.result, 0);
    EXPECT_GT(e.answer.size(), 6000u);  // hundreds of chunks, so order and completeness are tested
}

TEST(Transport, EmptyAnswerLeavesStringUnchanged) {
    TestServer server(server_options("empty"));
    ASSERT_SERVER_UP(server);
    const Exchange e = exchange(signed_url_body(server.host()), kLongLimit, settings_for(server), "unchanged");
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.printed, "");
    EXPECT_EQ(e.answer, "unchanged");
    EXPECT_EQ(server.requests().size(), 1u);
}

// A redirect must never carry the body anywhere: the Location points back at
// the same server, so a followed redirect would show up as a second request.
TEST(Transport, RedirectIsNotFollowed) {
    TestServer server(server_options("redirect"));
    ASSERT_SERVER_UP(server);
    const Exchange e = exchange(signed_url_body(server.host()), kLongLimit, settings_for(server));
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(e.answer, "moved\n");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.connections(), 1u);
}

// A body longer than its Content-Length: libcurl stops at the announced
// length and the excess never reaches the caller.
TEST(Transport, BodyBeyondContentLengthIsCutAtTheLength) {
    TestServer server(server_options("long-body"));
    ASSERT_SERVER_UP(server);
    const Exchange e = exchange(signed_url_body(server.host()), 5, settings_for(server));
    EXPECT_LT(e.seconds, 5.0);
    EXPECT_EQ(e.result, 0) << e.printed;
    EXPECT_EQ(e.printed, "");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& sent = requests[0].response;  // verdict, then the excess
    const std::size_t excess = sent.find("EXCESS");
    ASSERT_NE(excess, std::string::npos);
    EXPECT_EQ(e.answer, sent.substr(0, excess));
}

// ---------------------------------------------------------------- failures

struct FailureRow {
    const char* name;
    const char* mode;         // server mode; "" for no server at all
    const char* cert;         // server certificate
    const char* ca;           // CA bundle the client trusts
    int timeout;              // the exchange's limit, seconds
    const char* curl_text;    // curl_easy_strerror text expected in the message
    bool large_body = false;  // over 1 MiB: libcurl asks "Expect: 100-continue" first
};

const FailureRow kFailures[] = {
    {"untrusted_ca", "verify", "untrusted-server", "ca.pem", 10, "SSL peer certificate or SSH remote key was not OK"},
    {"certificate_for_other_host", "verify", "otherhost", "ca.pem", 10,
     "SSL peer certificate or SSH remote key was not OK"},
    {"ca_file_without_certificate", "verify", "server", "nocert.pem", 10,
     "Problem with the SSL CA cert (path? access rights?)"},
    {"nothing_listening", "", "server", "ca.pem", 10, "Couldn't connect to server"},
    {"never_answers", "never", "server", "ca.pem", 1, "Timeout was reached"},
    {"close_mid_answer", "close-mid", "server", "ca.pem", 10, "Transferred a partial file"},
    {"reset_mid_answer", "reset", "server", "ca.pem", 10, "Failure when receiving data from the peer"},
    // "HTTP/1.1 OK 200": libcurl takes it for HTTP/0.9, which it refuses.
    {"malformed_status_line", "malformed-status", "server", "ca.pem", 10, "Unsupported protocol"},
    {"trickle_one_byte_per_second", "trickle", "server", "ca.pem", 2, "Timeout was reached"},
    {"continue_then_nothing", "continue-nothing", "server", "ca.pem", 1, "Timeout was reached"},
    {"continue_then_nothing_large_body", "continue-nothing", "server", "ca.pem", 2, "Timeout was reached", true},
};

void PrintTo(const FailureRow& r, std::ostream* os) { *os << r.name; }

class Failures : public testing::TestWithParam<FailureRow> {};

TEST_P(Failures, PrintLibcurlTextAndFailWithinTheLimit) {
    const FailureRow& r = GetParam();
    std::optional<TestServer> server;
    ClosedPort closed;
    std::string host = "127.0.0.1:" + std::to_string(closed.port());
    if (*r.mode) {
        server.emplace(server_options(r.mode, r.cert));
        ASSERT_SERVER_UP(*server);
        host = server->host();
    }
    const std::string url = "https://audio.example/" + std::string(r.large_body ? 1200 * 1024 : 8, 'a');
    const Exchange e = exchange(signed_url_body(host, url), r.timeout, {host, pki_file(r.ca).string(), ""});
    EXPECT_EQ(e.result, -1);
    EXPECT_EQ(e.printed, curl_failure(r.curl_text));
    EXPECT_LT(e.seconds, r.timeout + 2.0);
    // The limit is for the whole exchange: a trickle of bytes does not extend it.
    if (std::string(r.curl_text) == "Timeout was reached") {
        EXPECT_GE(e.seconds, r.timeout - 0.1);
    }
    if (server) {
        for (const ServerRecord& rec : server->requests()) {
            EXPECT_EQ(rec.verdict, "ok") << rec.why;
            const bool expect_header =
                std::find(rec.headers.begin(), rec.headers.end(), "Expect: 100-continue") != rec.headers.end();
            EXPECT_EQ(expect_header, r.large_body);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, Failures, testing::ValuesIn(kFailures),
                         [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

// A certificate refused by the client means no request was ever sent.
TEST(Transport, RefusedCertificateSendsNothing) {
    TestServer server(server_options("verify", "otherhost"));
    ASSERT_SERVER_UP(server);
    const Exchange e = exchange(signed_url_body(server.host()), 10, settings_for(server));
    EXPECT_EQ(e.result, -1);
    EXPECT_TRUE(server.requests().empty());
}

// ---------------------------------------------------------------- proxies

// libcurl reads these by default; the client must not, unless it was given
// a proxy explicitly.
const char* const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "http_proxy"};

TEST(TransportProxy, EnvironmentProxyIsIgnored) {
    ConnectionTrap trap;
    ASSERT_GT(trap.port(), 0);
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* name : kProxyVariables) env.push_back(std::make_unique<ScopedEnv>(name, proxy));
    env.push_back(std::make_unique<ScopedEnv>("no_proxy", std::nullopt));
    env.push_back(std::make_unique<ScopedEnv>("NO_PROXY", std::nullopt));

    TestServer server;
    ASSERT_SERVER_UP(server);
    const Exchange e = exchange(signed_url_body(server.host()), 5, settings_for(server));
    EXPECT_EQ(e.result, 0) << e.printed;
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(trap.take_connections(), 0u);
}

// The control for the tests that ignore the environment: a proxy that is
// asked for is used, so the trap does see connections when they happen.
TEST(TransportProxy, ExplicitProxyIsUsed) {
    ConnectionTrap trap;
    ASSERT_GT(trap.port(), 0);
    TestServer server;
    ASSERT_SERVER_UP(server);
    internal::TransportSettings s = settings_for(server);
    s.proxy = "http://127.0.0.1:" + std::to_string(trap.port());
    const Exchange e = exchange(signed_url_body(server.host()), 5, s);
    EXPECT_EQ(e.result, -1);
    // The trap hangs up at once; libcurl's text then depends on the moment.
    EXPECT_EQ(e.printed.rfind("curl_easy_perform() failed:", 0), 0u) << e.printed;
    EXPECT_EQ(trap.take_connections(), 1u);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
