// A client keeps its connection from one submission to the next, reopens it
// without a word when the service has closed it, and starts afresh when a
// setting that the connection depends on changes. A copy opens its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "OmbrelDictraApi.h"
#include "capture.h"
#include "files.h"
#include "submission_support.h"
#include "temp_dir.h"

namespace submission_test {
namespace {

struct Aimed {
    TempDir dir;
    std::string clip;
    Aimed() {
        clip = (dir.path() / "clip.wav").string();
        write_file(clip, std::string(30000, '\x5a'));
    }
};

// SendVoiceData, which would print any failure: the text and result.
std::string send_quietly(OmbrelDictraApi& client, const std::string& clip, int& result) {
    std::string response;
    return capture_stdout([&] { result = client.SendVoiceData(clip, response); });
}

TEST(KeptConnection, ManySubmissionsOneConnection) {
    TestServer server(server_options("verify"));
    ASSERT_SERVER_UP(server);
    Aimed a;
    OmbrelDictraApi client;
    aim(client, server);
    for (int i = 0; i < 5; ++i) {
        const OmbrelDictraOutcome o = client.Submit(a.clip);
        ASSERT_TRUE(o.ok()) << o.message << " / " << o.detail;
    }
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(server.connections(), 1u);
}

struct ClosingCase {
    const char* mode;
    int pause_ms;  // between submissions
};
void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.mode << "/" << c.pause_ms; }

class ServiceCloses : public testing::TestWithParam<ClosingCase> {};

// The service ends the kept connection (Connection: close, an idle close it
// does not announce, a close crossing the next request): every submission
// still succeeds, and nothing is printed.
TEST_P(ServiceCloses, NextSubmissionReopensSilently) {
    TestServer server(server_options(GetParam().mode));
    ASSERT_SERVER_UP(server);
    Aimed a;
    OmbrelDictraApi client;
    aim(client, server);
    for (int i = 0; i < 3; ++i) {
        int result = -1;
        EXPECT_EQ(send_quietly(client, a.clip, result), "") << "submission " << i;
        EXPECT_EQ(result, 0) << "submission " << i << "\n" << server.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().pause_ms));
    }
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u) << server.log();
    for (const auto& r : requests) EXPECT_EQ(r.verdict, "ok") << r.why;
    EXPECT_EQ(server.connections(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceCloses,
                         testing::Values(ClosingCase{"conn-close", 0}, ClosingCase{"idle-close", 100},
                                         ClosingCase{"idle-close", 0}, ClosingCase{"drop-reused", 0}),
                         [](const testing::TestParamInfo<ClosingCase>& info) {
                             std::string name = info.param.mode;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name + "_" + std::to_string(info.param.pause_ms) + "ms";
                         });

// A request the service drops on the kept connection goes again on a new
// one, inside one attempt of the policy: both requests count in attempts,
// whatever sent the second (libcurl itself or the transport). A small
// recording and one whose body is sent on a corked socket, whose drop
// closes that socket mid-body.
TEST(KeptConnection, ARequestSentAgainCountsInAttempts) {
    for (const std::size_t size : {std::size_t{30000}, std::size_t{160044}}) {
        TestServer server(server_options("drop-reused"));
        ASSERT_SERVER_UP(server);
        TempDir dir;
        const std::string clip = (dir.path() / "clip.wav").string();
        write_file(clip, std::string(size, '\x5a'));
        OmbrelDictraApi client;
        aim(client, server);
        const OmbrelDictraOutcome first = client.Submit(clip);
        ASSERT_TRUE(first.ok()) << size << ": " << first.message << " / " << first.detail;
        EXPECT_EQ(first.attempts, 1) << size;
        EXPECT_FALSE(first.timings.reused_connection) << size;
        const OmbrelDictraOutcome second = client.Submit(clip);
        ASSERT_TRUE(second.ok()) << size << ": " << second.message << " / " << second.detail;
        EXPECT_EQ(second.attempts, 2) << size;
        EXPECT_FALSE(second.timings.reused_connection) << size;
        EXPECT_EQ(server.requests().size(), 2u) << size;
        EXPECT_EQ(server.connections(), 2u) << size;
    }
}

// A new host, CA bundle or time limit gives a new connection; setting a
// value the client already has does not.
TEST(KeptConnection, SettingsThatChangeTheConnectionStartAfresh) {
    TestServer first(server_options("verify"));
    TestServer second(server_options("verify"));
    ASSERT_SERVER_UP(first);
    ASSERT_SERVER_UP(second);
    Aimed a;
    OmbrelDictraApi client;
    aim(client, first);
    ASSERT_TRUE(client.Submit(a.clip).ok());
    ASSERT_TRUE(client.SetServiceHost(first.host()));              // unchanged
    ASSERT_TRUE(client.SetCaBundle(pki_file("ca.pem").string()));  // unchanged
    ASSERT_TRUE(client.Submit(a.clip).ok());
    EXPECT_EQ(first.connections(), 1u);

    ASSERT_TRUE(client.SetTimeout(50));
    ASSERT_TRUE(client.Submit(a.clip).ok());
    EXPECT_EQ(first.connections(), 2u);

    ASSERT_TRUE(client.SetServiceHost(second.host()));
    const OmbrelDictraOutcome moved = client.Submit(a.clip);
    ASSERT_TRUE(moved.ok()) << moved.detail;
    EXPECT_EQ(first.requests().size(), 3u);
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0].verdict, "ok") << second.requests()[0].why;  // signed for the new host

    // Back to the first host with a bundle that does not trust it: refused,
    // so no old connection was reused past the new CA setting.
    ASSERT_TRUE(client.SetServiceHost(first.host()));
    ASSERT_TRUE(client.Submit(a.clip).ok());
    ASSERT_TRUE(client.SetCaBundle(pki_file("untrusted-ca.pem").string()));
    EXPECT_EQ(client.Submit(a.clip).status, OmbrelDictraStatus::TransportError);
}

TEST(KeptConnection, ACopyOpensItsOwn) {
    TestServer server(server_options("verify"));
    ASSERT_SERVER_UP(server);
    Aimed a;
    OmbrelDictraApi original;
    aim(original, server);
    ASSERT_TRUE(original.Submit(a.clip).ok());
    OmbrelDictraApi copy(original);
    ASSERT_TRUE(copy.Submit(a.clip).ok());
    EXPECT_EQ(server.connections(), 2u);
    ASSERT_TRUE(original.Submit(a.clip).ok());
    ASSERT_TRUE(copy.Submit(a.clip).ok());
    EXPECT_EQ(server.connections(), 2u);
    EXPECT_EQ(server.requests().size(), 4u);
}

}  // namespace
}  // namespace submission_test
