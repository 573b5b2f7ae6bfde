// The progress sink against a server that reads the upload slowly: called on
// the submitting thread while the upload runs, at most 20 times in any
// second, with a count that only grows, and once at the end with the whole
// body; a sink that throws loses only its call. The bound holds over a
// submission's attempts together.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostile_client.h"

namespace {

using namespace ombrel_test;
using Clock = std::chrono::steady_clock;

struct Call {
    std::int64_t sent, total;
    Clock::time_point at;
    std::thread::id thread;
};

// The most calls that any second holds, the last call (the end's) aside.
std::size_t most_in_any_second(const std::vector<Call>& calls) {
    std::size_t most = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        std::size_t in_second = 0;
        for (std::size_t j = i; j + 1 < calls.size() && calls[j].at - calls[i].at < std::chrono::seconds(1); ++j)
            ++in_second;
        most = std::max(most, in_second);
    }
    return most;
}

TEST(Progress, ThrottledGrowingAndWholeAtTheEnd) {
    HostileOptions options = replies({reply(200, "done\n")});
    options.read_pause_ms = 6;  // about 2.7 MB/s: a 3 MiB upload takes over a second
    HostileServer server(options);
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    std::vector<Call> calls;
    client.SetProgressSink([&](std::int64_t sent, std::int64_t total) {
        calls.push_back({sent, total, Clock::now(), std::this_thread::get_id()});
    });
    const OmbrelDictraOutcome o = client.SubmitAudio(std::string(3 * 1024 * 1024, 'p'));
    ASSERT_TRUE(o.ok()) << o.message;
    ASSERT_GE(calls.size(), 5u);
    const std::int64_t body = static_cast<std::int64_t>(server.bodies().at(0).size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].total, body);
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
        if (i > 0) {
            EXPECT_GE(calls[i].sent, calls[i - 1].sent);
        }
    }
    EXPECT_LE(most_in_any_second(calls), 20u);
    EXPECT_EQ(calls.back().sent, body);
    EXPECT_EQ(o.timings.bytes_sent, body);
}

TEST(Progress, ThrowingSinkLosesOnlyItsCall) {
    HostileOptions options = replies({reply(200, "done\n")});
    options.read_pause_ms = 6;  // a few calls while the upload runs
    HostileServer server(options);
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    std::vector<std::int64_t> sent;
    client.SetProgressSink([&](std::int64_t at, std::int64_t) {
        sent.push_back(at);
        throw std::runtime_error("sink failed");
    });
    const OmbrelDictraOutcome o = client.SubmitAudio(std::string(1024 * 1024, 'p'));
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.answer, "done\n");
    ASSERT_GE(sent.size(), 2u);  // the calls after a throw still come
    EXPECT_EQ(sent.back(), static_cast<std::int64_t>(server.bodies().at(0).size()));
}

// Attempts that follow one another at once (503, no pause): the bound holds
// over all of them, and the last call is the last attempt's whole body.
TEST(Progress, TheBoundHoldsOverRetries) {
    HostileServer server(replies({reply(503, "busy\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    ASSERT_TRUE(client.SetRetryPolicy(40, std::chrono::milliseconds(0), std::chrono::milliseconds(0)));
    std::vector<Call> calls;
    client.SetProgressSink([&](std::int64_t sent, std::int64_t total) {
        calls.push_back({sent, total, Clock::now(), std::this_thread::get_id()});
    });
    const OmbrelDictraOutcome o = client.SubmitAudio(std::string(100000, 'p'));
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.http_status, 503);
    EXPECT_EQ(o.attempts, 40);
    ASSERT_FALSE(calls.empty());
    EXPECT_LE(most_in_any_second(calls), 20u) << calls.size() << " calls";
    EXPECT_EQ(calls.back().sent, static_cast<std::int64_t>(server.bodies().back().size()));
}

}  // namespace
