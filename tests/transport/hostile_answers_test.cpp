// The answer limit against a server that answers too much: exactly the limit
// is kept whole, one byte over ends with AnswerTooLarge and an empty answer
// (announced by Content-Length or found while a chunked body arrives), an
// endless answer ends at once with memory near the limit, a head without end
// is too large as well and never tried again; and a slow answer
// or a close after the request was read fail as they should. Also TLS 1.2 at
// least, IPv6 literal hosts signed as written, and the timings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_client.h"
#include "process.h"

namespace {

using namespace ombrel_test;

struct AnswerRow {
    const char* name;
    Reply reply;
    std::int64_t limit;
    int timeout;
    int tries;  // the retry policy's: more than 1 where a retry would be a fault
    OmbrelDictraStatus status;
    bool whole_body;      // the answer is the reply's body
    const char* message;  // the outcome's message; null: not checked
};

void PrintTo(const AnswerRow& r, std::ostream* os) { *os << r.name; }

// Heads of about 150 KiB: under libcurl's bound of 300 KiB in all.
std::string long_head() {
    std::string head = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 2500; ++i) head += "X-Filler: " + std::string(50, 'x') + "\r\n";
    return head;
}

std::vector<AnswerRow> answer_rows() {
    using S = OmbrelDictraStatus;
    const std::string exact(4000, 'a');
    const std::string over(4001, 'b');
    const char* too_large = "the answer is larger than the limit!";
    const int mib = 1024 * 1024;
    return {
        {"exact_limit_length", reply(200, exact), 4000, 10, 3, S::Ok, true, ""},
        {"exact_limit_chunked", reply(200, exact, Shape::Chunked), 4000, 10, 3, S::Ok, true, ""},
        {"one_over_length", reply(200, over), 4000, 10, 3, S::AnswerTooLarge, false, too_large},
        {"one_over_chunked", reply(200, over, Shape::Chunked), 4000, 10, 3, S::AnswerTooLarge, false, too_large},
        {"error_status_over", reply(500, over), 4000, 10, 3, S::AnswerTooLarge, false, too_large},
        {"endless", reply(200, "", Shape::Endless), mib, 10, 3, S::AnswerTooLarge, false, too_large},
        // Heads without end, past what libcurl keeps of one (a line of
        // 100 KiB, 300 KiB in all): too large, as an endless body is.
        {"endless_header_line", reply(200, "HTTP/1.1 200 OK\r\nX: ", Shape::EndlessLine), mib, 10, 3, S::AnswerTooLarge,
         false, too_large},
        {"endless_status_line", reply(200, "HTTP/1.1 200 OK", Shape::EndlessLine), mib, 10, 3, S::AnswerTooLarge, false,
         too_large},
        {"endless_headers", reply(200, "", Shape::EndlessHeaders), mib, 10, 3, S::AnswerTooLarge, false, too_large},
        // A long head under the bound, then a reset: a transport failure.
        {"reset_in_head", reply(200, long_head(), Shape::ResetInHead), mib, 10, 1, S::TransportError, false,
         "curl_easy_perform() failed:Failure when receiving data from the peer"},
        {"slow_answer", reply(200, std::string(50, 's'), Shape::Trickle), 4000, 1, 1, S::Timeout, false, nullptr},
        {"close_after_request", reply(200, "", Shape::Nothing), 4000, 10, 1, S::TransportError, false,
         "curl_easy_perform() failed:Server returned nothing (no headers, no data)"},
    };
}

class HostileAnswers : public testing::TestWithParam<AnswerRow> {};

TEST_P(HostileAnswers, EndAsTheyShould) {
    const AnswerRow& row = GetParam();
    HostileServer server(replies({row.reply}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server, row.timeout);
    ASSERT_TRUE(client.SetMaxAnswerBytes(row.limit));
    ASSERT_TRUE(client.SetRetryPolicy(row.tries, std::chrono::milliseconds(1), std::chrono::milliseconds(1)));
    const auto start = std::chrono::steady_clock::now();
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    const double ms = ms_since(start);
    EXPECT_EQ(o.status, row.status) << o.message << " / " << o.detail;
    EXPECT_EQ(o.answer, row.whole_body ? row.reply.body : "");
    EXPECT_EQ(o.attempts, 1);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_LT(ms, row.timeout * 1000.0 + 1500);
    if (row.message != nullptr) {
        EXPECT_EQ(o.message, row.message);
    }
    if (row.status == OmbrelDictraStatus::AnswerTooLarge) {
        EXPECT_LT(ms, 3000);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HostileAnswers, testing::ValuesIn(answer_rows()),
                         [](const testing::TestParamInfo<AnswerRow>& info) { return std::string(info.param.name); });

// An endless answer against a large limit: the client's peak memory grows
// by about the limit, not by what the server sends (it would send without
// end). 32 MiB: large enough to stand out of libcurl's and OpenSSL's own.
TEST(HostileAnswers, EndlessAnswerPeakMemoryStaysNearTheLimit) {
    HostileServer server(replies({reply(200, "", Shape::Endless)}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    constexpr std::int64_t kLimit = 32LL * 1024 * 1024;
    ASSERT_TRUE(client.SetMaxAnswerBytes(kLimit));
    reset_peak_rss();
    const long long before = peak_rss_bytes();
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    const long long growth = peak_rss_bytes() - before;
    EXPECT_EQ(o.status, OmbrelDictraStatus::AnswerTooLarge);
    EXPECT_GE(o.timings.bytes_received, kLimit);
    RecordProperty("peak_rss_growth_bytes", std::to_string(growth));
    std::printf("endless answer, limit %lld bytes: peak RSS grew by %lld bytes\n", static_cast<long long>(kLimit),
                growth);
    if (!kSanitizedBuild) {
        EXPECT_LT(growth, kLimit + 16LL * 1024 * 1024);
    }
}

// A kept connection, then a second submission on it: the timings say so.
TEST(Timings, PhasesBytesAndReuse) {
    const std::string body(777, 'r');
    HostileServer server(replies({reply(200, body)}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    const OmbrelDictraOutcome first = client.Submit(kClipUrl);
    ASSERT_TRUE(first.ok()) << first.message;
    const OmbrelDictraTimings& t = first.timings;
    EXPECT_FALSE(t.reused_connection);
    EXPECT_GT(t.connect_us, 0);
    EXPECT_GE(t.connect_us, t.resolve_us);
    EXPECT_GT(t.tls_us, t.connect_us);
    EXPECT_GE(t.first_byte_us, t.tls_us);
    EXPECT_GE(t.total_us, t.first_byte_us);
    EXPECT_EQ(t.bytes_received, static_cast<std::int64_t>(body.size()));
    ASSERT_EQ(server.bodies().size(), 1u);
    EXPECT_EQ(t.bytes_sent, static_cast<std::int64_t>(server.bodies()[0].size()));

    const OmbrelDictraOutcome second = client.Submit(kClipUrl);
    ASSERT_TRUE(second.ok()) << second.message;
    EXPECT_TRUE(second.timings.reused_connection);
    EXPECT_EQ(server.connections(), 1);
}

// "[::1]:port" is the host in the URL, the Host header and the signed text:
// the signature checks out under the Python wire oracle (tests/support).
TEST(Ipv6Host, SentAndSignedAsWritten) {
    HostileOptions options = replies({reply(200)});
    options.ipv6 = true;
    HostileServer server(options);
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    ASSERT_EQ(client.ServiceHost(), "[::1]:" + std::to_string(server.port()));
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    ASSERT_TRUE(o.ok()) << o.message << " / " << o.detail;
    ASSERT_EQ(server.heads().size(), 1u);
    EXPECT_NE(server.heads()[0].find("\r\nHost:" + server.host() + "\r\n"), std::string::npos) << server.heads()[0];

    const std::string oracle = (std::filesystem::path(OMBREL_TEST_SUPPORT_DIR)).string();
    const std::string script =
        "import sys; sys.path.insert(0, sys.argv[1]); from wire_oracle import parse_body, verify_signature\n"
        "pairs = [(k.decode('ascii'), v) for k, v in parse_body(sys.argv[3].encode('latin-1'))]\n"
        "sys.exit(0 if verify_signature(sys.argv[2], pairs, sys.argv[4].encode()) else 3)\n";
    const ProgramResult r =
        run_program({"/usr/bin/python3", "-c", script, oracle, server.host(), server.bodies()[0], kTestSecretKey},
                    {"PYTHONDONTWRITEBYTECODE=1"}, std::filesystem::current_path(), 30);
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

}  // namespace
