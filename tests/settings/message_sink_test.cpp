// SetMessageSink: every message of a refused setting or failed call goes to
// the sink in order and none to standard output; the default sink is
// standard output and an empty one silences; a throwing sink never reaches
// the caller; copies take the sink along; clients on threads keep their own.
// SetTimeout's refusals and kept value on the way.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "OmbrelDictraApi.h"
#include "capture.h"

namespace {

using namespace ombrel_test;
using Status = OmbrelDictraStatus;

TEST(MessageSink, GetsEveryMessageInOrderAndStdoutNothing) {
    OmbrelDictraApi client;
    std::vector<std::string> seen;
    client.SetMessageSink([&seen](const std::string& m) { seen.push_back(m); });
    std::string response;
    const std::string out = capture_stdout([&] {
        EXPECT_FALSE(client.SetOmbrelConfig("", "k", "8k", "1", "wav"));
        EXPECT_FALSE(client.SetOmbrelConfig("id", "k", "32k", "1", "wav"));
        EXPECT_FALSE(client.SetServiceHost("bad host"));
        EXPECT_FALSE(client.SetCaBundle("/nonexistent/ca.pem"));
        EXPECT_FALSE(client.SetProxy("ftp://proxy"));
        EXPECT_FALSE(client.SetTimeout(0));
        EXPECT_FALSE(client.SetTimeout(3601));
        EXPECT_TRUE(client.SetOmbrelConfig("id", "k", "8k", "1", "wav"));
        EXPECT_EQ(client.SendVoiceData("", response), -1);
        EXPECT_EQ(client.SendVoiceData("/nonexistent/clip.wav", response), -1);
        EXPECT_EQ(client.Submit("/nonexistent/clip.wav").status, Status::FileError);  // Submit never tells
    });
    EXPECT_EQ(out, "");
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
    EXPECT_EQ(client.Timeout(), 100);
}

TEST(MessageSink, DefaultIsStdoutAndEmptySilences) {
    OmbrelDictraApi client;
    EXPECT_EQ(capture_stdout([&] { client.SetTimeout(-5); }), "the time limit must be 1 to 3600 seconds!\n");
    client.SetMessageSink({});
    std::string response;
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
    copy.SetTimeout(0);
    EXPECT_EQ(seen.size(), 1u);
    OmbrelDictraApi assigned;
    assigned = copy;
    EXPECT_EQ(assigned.ServiceHost(), "localhost:1234");

    // Moves (into containers, out of functions) link and leave the source usable.
    std::vector<OmbrelDictraApi> clients;
    clients.push_back(std::move(assigned));
    clients.emplace_back(std::move(copy));
    EXPECT_EQ(clients[0].ServiceHost(), "localhost:1234");
    EXPECT_EQ(assigned.ServiceHost(), "localhost:1234");
    EXPECT_TRUE(assigned.SetTimeout(9));
    assigned = std::move(clients[1]);
    EXPECT_EQ(assigned.Timeout(), 7);
}

// Separate clients on separate threads: each sink hears only its own client.
TEST(MessageSink, ThreadsHearOnlyTheirOwnClient) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    std::vector<std::vector<std::string>> heard(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &heard] {
            OmbrelDictraApi client;
            client.SetMessageSink([t, &heard](const std::string& m) { heard[t].push_back(m); });
            std::string response;
            for (int i = 0; i < kRounds; ++i) {
                if (t % 2 == 0)
                    client.SetTimeout(-t);
                else
                    client.SendVoiceData("", response);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(heard[t].size(), static_cast<std::size_t>(kRounds));
        const std::string own = t % 2 == 0 ? "the time limit must be 1 to 3600 seconds!\n" : "fileURI cannot empty!";
        for (const std::string& m : heard[t]) EXPECT_EQ(m, own);
    }
}

}  // namespace
