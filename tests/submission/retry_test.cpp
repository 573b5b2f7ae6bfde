// The retry policy against a server that answers a scripted sequence: which
// outcomes are tried again and which stand, attempts counted (the silent
// resend on a closed kept connection included), Retry-After in seconds and
// as an HTTP date, pauses within the policy's bounds and told to the retry
// sink on the submitting thread, and the time limit applying to each attempt.
// The pauses are asserted as drawn and waited (a timing the test puts in),
// never as a window of wall-clock time.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "hostile_client.h"
#include "internal/cancel.h"
#include "internal/retry.h"
#include "temp_dir.h"

namespace {

using namespace ombrel_test;
using ombrel_dictra::internal::CancelSignal;
using ombrel_dictra::internal::RetryTiming;
using std::chrono::milliseconds;

// The pauses a client waited for, in order. With `draw` the jitter comes
// from it; with really_wait each pause is also waited for (Cancel ends it),
// so that the outcome's timings include it.
struct Waited {
    std::mutex mutex;
    std::vector<milliseconds> pauses;

    std::vector<milliseconds> list() {
        std::lock_guard<std::mutex> lock(mutex);
        return pauses;
    }
};

void record_pauses(OmbrelDictraApi& client, Waited& waited, std::function<std::int64_t(std::int64_t)> draw,
                   bool really_wait) {
    RetryTiming timing;
    timing.draw = std::move(draw);
    timing.wait = [&waited, really_wait](CancelSignal& cancel, milliseconds pause) {
        {
            std::lock_guard<std::mutex> lock(waited.mutex);
            waited.pauses.push_back(pause);
        }
        return really_wait ? cancel.pause(pause) : true;
    };
    ombrel_dictra::internal::set_retry_timing(client, std::move(timing));
}

std::int64_t draw_nothing(std::int64_t) { return 0; }
std::int64_t draw_the_ceiling(std::int64_t ceiling) { return ceiling; }

struct RetryRow {
    const char* name;
    std::vector<Reply> replies;
    OmbrelDictraStatus status;
    long http_status;
    int attempts;  // outcome.attempts, and the requests the server read
};

void PrintTo(const RetryRow& r, std::ostream* os) { *os << r.name; }

std::vector<RetryRow> retry_rows() {
    const Reply ok = reply(200, "done\n");
    return {
        {"503_503_then_200", {reply(503), reply(503), ok}, OmbrelDictraStatus::Ok, 200, 3},
        {"429_then_200", {reply(429), ok}, OmbrelDictraStatus::Ok, 200, 2},
        {"500_every_time", {reply(500)}, OmbrelDictraStatus::Ok, 500, 3},
        {"599_then_200", {reply(599), ok}, OmbrelDictraStatus::Ok, 200, 2},
        {"close_then_200", {reply(200, "", Shape::Nothing), ok}, OmbrelDictraStatus::Ok, 200, 2},
        {"404_stands", {reply(404), ok}, OmbrelDictraStatus::Ok, 404, 1},
        {"400_stands", {reply(400), ok}, OmbrelDictraStatus::Ok, 400, 1},
        {"501_is_5xx", {reply(501), ok}, OmbrelDictraStatus::Ok, 200, 2},
        {"too_large_stands", {reply(503, std::string(5000, 'x')), ok}, OmbrelDictraStatus::AnswerTooLarge, 0, 1},
    };
}

class RetryTable : public testing::TestWithParam<RetryRow> {};

TEST_P(RetryTable, RetriesWhatItShouldAndCounts) {
    const RetryRow& row = GetParam();
    HostileServer server(replies(row.replies));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    ASSERT_TRUE(client.SetMaxAnswerBytes(4096));
    ASSERT_TRUE(client.SetRetryPolicy(3, milliseconds(1), milliseconds(20)));
    std::vector<OmbrelDictraRetry> told;
    client.SetRetrySink([&](const OmbrelDictraRetry& r) { told.push_back(r); });
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    EXPECT_EQ(o.status, row.status) << o.message << " / " << o.detail;
    EXPECT_EQ(o.http_status, row.http_status);
    EXPECT_EQ(o.attempts, row.attempts);
    EXPECT_EQ(server.requests(), row.attempts);
    ASSERT_EQ(told.size(), static_cast<std::size_t>(row.attempts - 1));
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_EQ(told[i].attempt, static_cast<int>(i) + 1);
        EXPECT_LE(told[i].pause, milliseconds(20));
        const Reply& r = row.replies[std::min(i, row.replies.size() - 1)];
        if (r.shape == Shape::Nothing) {
            EXPECT_EQ(told[i].status, OmbrelDictraStatus::TransportError);
            EXPECT_EQ(told[i].message, "curl_easy_perform() failed:Server returned nothing (no headers, no data)");
        } else {
            EXPECT_EQ(told[i].status, OmbrelDictraStatus::Ok);
            EXPECT_EQ(told[i].http_status, r.status);
            EXPECT_EQ(told[i].message, "HTTP status " + std::to_string(r.status));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RetryTable, testing::ValuesIn(retry_rows()),
                         [](const testing::TestParamInfo<RetryRow>& info) { return std::string(info.param.name); });

// Nothing that fails before a request is sent is retried.
TEST(Retry, RefusedSettingsAndFileErrorsAreNotRetried) {
    HostileServer server(replies({reply(200)}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    ASSERT_TRUE(client.SetRetryPolicy(5, milliseconds(1), milliseconds(5)));
    ASSERT_TRUE(client.SetOmbrelConfig(kTestSecretId, kTestSecretKey, "16k", "1", "wav"));
    const OmbrelDictraOutcome missing = client.Submit("/nonexistent/clip.wav");
    EXPECT_EQ(missing.status, OmbrelDictraStatus::FileError);
    EXPECT_EQ(missing.attempts, 0);
    client.qconfig.EngSerViceType = "32k";
    const OmbrelDictraOutcome refused = client.Submit(kClipUrl);
    EXPECT_EQ(refused.status, OmbrelDictraStatus::InvalidArgument);
    EXPECT_EQ(refused.attempts, 0);
    EXPECT_EQ(server.connections(), 0);
}

// An attempt whose request never got out is an attempt all the same.
TEST(Retry, RefusedConnectionsAreRetriedAndCounted) {
    ClosedPort closed;
    HostileServer unused(replies({reply(200)}));
    ASSERT_HOSTILE_UP(unused);
    OmbrelDictraApi client = client_for(unused);
    ASSERT_TRUE(client.SetServiceHost("127.0.0.1:" + std::to_string(closed.port())));
    ASSERT_TRUE(client.SetRetryPolicy(3, milliseconds(1), milliseconds(4)));
    int told = 0;
    client.SetRetrySink([&](const OmbrelDictraRetry& r) {
        ++told;
        EXPECT_EQ(r.status, OmbrelDictraStatus::TransportError);
        EXPECT_EQ(r.message, "curl_easy_perform() failed:Couldn't connect to server");
    });
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    EXPECT_EQ(o.status, OmbrelDictraStatus::TransportError);
    EXPECT_EQ(o.attempts, 3);
    EXPECT_EQ(told, 2);
    EXPECT_FALSE(o.timings.reused_connection);
    EXPECT_EQ(o.timings.bytes_sent, 0);
}

// The HTTP date a Retry-After would carry for now + seconds.
std::string http_date_in(int seconds) {
    const std::time_t when = std::time(nullptr) + seconds;
    std::tm tm{};
    gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

struct RetryAfterRow {
    const char* name;
    std::string header;  // the seconds form as written, or empty for a date
    int date_ahead;      // the date form: this many seconds from when the test runs
    double at_least_ms;  // the pause the header asks for, within the date's second
    double at_most_ms;   // and at most
};

void PrintTo(const RetryAfterRow& r, std::ostream* os) { *os << r.name; }

class RetryAfter : public testing::TestWithParam<RetryAfterRow> {};

// The policy's own pauses are tiny; the answer asks for more, and gets it.
TEST_P(RetryAfter, IsHonoured) {
    const RetryAfterRow& row = GetParam();
    // The date is made now, not when the cases were listed: a slow start
    // (valgrind) must not have moved it into the past.
    const std::string header = row.date_ahead > 0 ? http_date_in(row.date_ahead) : row.header;
    HostileServer server(
        replies({reply(503, "busy\n", Shape::Length, {"Retry-After: " + header}), reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    ASSERT_TRUE(client.SetRetryPolicy(2, milliseconds(1), milliseconds(5000)));
    // The policy's own jitter draws nothing: the pause is the one asked for.
    Waited waited;
    record_pauses(client, waited, draw_nothing, true);
    std::vector<OmbrelDictraRetry> told;
    client.SetRetrySink([&](const OmbrelDictraRetry& r) { told.push_back(r); });
    const auto start = std::chrono::steady_clock::now();
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    const double ms = ms_since(start);
    ASSERT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.http_status, 200);
    EXPECT_EQ(o.attempts, 2);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_GE(told[0].pause.count(), row.at_least_ms);
    EXPECT_LE(told[0].pause.count(), row.at_most_ms);
    EXPECT_EQ(told[0].pause.count() % 1000, 0) << "whole seconds, as asked";
    EXPECT_EQ(waited.list(), std::vector<milliseconds>{told[0].pause});
    EXPECT_GE(ms, row.at_least_ms);
    EXPECT_GE(o.timings.total_us / 1000.0, row.at_least_ms);
}

INSTANTIATE_TEST_SUITE_P(Forms, RetryAfter,
                         testing::Values(RetryAfterRow{"seconds", "1", 0, 1000, 1000},
                                         // An HTTP date two seconds ahead: at least one second away.
                                         RetryAfterRow{"http_date", "", 2, 1000, 2000}),
                         [](const testing::TestParamInfo<RetryAfterRow>& info) {
                             return std::string(info.param.name);
                         });

// A Retry-After beyond the longest pause: the answer is the outcome, at once;
// also one whose seconds overflow any count of milliseconds.
TEST(Retry, RetryAfterLongerThanTheLongestPauseReturnsTheAnswer) {
    for (const char* asked : {"30", "10000000000000000", "9223372036854775807"}) {
        SCOPED_TRACE(asked);
        HostileServer server(
            replies({reply(503, "later\n", Shape::Length, {std::string("Retry-After: ") + asked}), reply(200)}));
        ASSERT_HOSTILE_UP(server);
        OmbrelDictraApi client = client_for(server);
        ASSERT_TRUE(client.SetRetryPolicy(4, milliseconds(1), milliseconds(2000)));
        Waited waited;
        record_pauses(client, waited, {}, true);
        const OmbrelDictraOutcome o = client.Submit(kClipUrl);
        EXPECT_EQ(waited.list(), std::vector<milliseconds>{}) << "no pause at all";
        EXPECT_TRUE(o.ok());
        EXPECT_EQ(o.http_status, 503);
        EXPECT_EQ(o.answer, "later\n");
        EXPECT_EQ(o.attempts, 1);
    }
}

// Pauses with full jitter: each within [0, min(longest, first * 2^(k-1))],
// and the retry sink runs on the thread that submits.
TEST(Retry, PausesDoubleWithinBoundsAndTheSinkRunsOnTheSubmittingThread) {
    HostileServer server(replies({reply(503)}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    ASSERT_TRUE(client.SetRetryPolicy(6, milliseconds(8), milliseconds(40)));
    std::vector<OmbrelDictraRetry> told;
    std::vector<std::thread::id> threads;
    client.SetRetrySink([&](const OmbrelDictraRetry& r) {
        told.push_back(r);
        threads.push_back(std::this_thread::get_id());
    });
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    EXPECT_EQ(o.http_status, 503);
    EXPECT_EQ(o.attempts, 6);
    ASSERT_EQ(told.size(), 5u);
    const long ceilings[] = {8, 16, 32, 40, 40};
    for (std::size_t i = 0; i < told.size(); ++i) {
        EXPECT_GE(told[i].pause.count(), 0);
        EXPECT_LE(told[i].pause.count(), ceilings[i]) << "pause " << i + 1;
        EXPECT_EQ(threads[i], std::this_thread::get_id());
    }
}

// The ceilings exactly: a draw of the whole ceiling each time waits
// first * 2^(k-1) up to longest; a draw of nothing waits nothing. Whatever
// the draw returns, the pause stays within [0, ceiling].
TEST(Retry, PausesAreTheDrawWithinTheDoublingCeiling) {
    struct Row {
        const char* name;
        std::function<std::int64_t(std::int64_t)> draw;
        std::vector<milliseconds> pauses;
    };
    const std::vector<Row> rows = {
        {"ceiling",
         draw_the_ceiling,
         {milliseconds(8), milliseconds(16), milliseconds(32), milliseconds(40), milliseconds(40)}},
        {"nothing", draw_nothing, std::vector<milliseconds>(5, milliseconds(0))},
        {"out_of_range_high",
         [](std::int64_t c) { return c * 10; },
         {milliseconds(8), milliseconds(16), milliseconds(32), milliseconds(40), milliseconds(40)}},
        {"out_of_range_low", [](std::int64_t) { return -5; }, std::vector<milliseconds>(5, milliseconds(0))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HostileServer server(replies({reply(503)}));
        ASSERT_HOSTILE_UP(server);
        OmbrelDictraApi client = client_for(server);
        ASSERT_TRUE(client.SetRetryPolicy(6, milliseconds(8), milliseconds(40)));
        Waited waited;
        record_pauses(client, waited, row.draw, false);
        std::vector<milliseconds> told;
        client.SetRetrySink([&](const OmbrelDictraRetry& r) { told.push_back(r.pause); });
        const OmbrelDictraOutcome o = client.Submit(kClipUrl);
        EXPECT_EQ(o.attempts, 6);
        EXPECT_EQ(told, row.pauses);
        EXPECT_EQ(waited.list(), row.pauses);
    }
}

// The pool's connections pause as their prototype was told to.
TEST(Retry, APoolKeepsItsPrototypesTiming) {
    HostileServer server(replies({reply(503), reply(503), reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    ASSERT_TRUE(client.SetRetryPolicy(3, milliseconds(100), milliseconds(400)));
    Waited waited;
    record_pauses(client, waited, draw_the_ceiling, false);
    OmbrelDictraPool pool(client, 1);
    const OmbrelDictraOutcome o = pool.Submit(kClipUrl).get();
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.attempts, 3);
    EXPECT_EQ(waited.list(), (std::vector<milliseconds>{milliseconds(100), milliseconds(200)}));
}

// A sink that throws loses its call only: the retries go on.
TEST(Retry, ThrowingSinkLosesOnlyItsCall) {
    HostileServer server(replies({reply(503), reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    ASSERT_TRUE(client.SetRetryPolicy(2, milliseconds(1), milliseconds(2)));
    client.SetRetrySink([](const OmbrelDictraRetry&) { throw std::runtime_error("sink failed"); });
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    EXPECT_TRUE(o.ok());
    EXPECT_EQ(o.answer, "done\n");
}

// The time limit is each attempt's: two attempts that time out take at
// least twice the limit, each ending at its own (the first one's reason is
// the time limit too). A slow machine only adds to the time, so the one
// upper bound is far away: below two attempts of the 100 s default, which
// a limit not applied would give.
TEST(Retry, TimeLimitAppliesToEachAttempt) {
    HostileServer server(replies({reply(200, "", Shape::Never)}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server, 1);
    ASSERT_TRUE(client.SetRetryPolicy(2, milliseconds(1), milliseconds(2)));
    std::vector<OmbrelDictraRetry> told;
    client.SetRetrySink([&](const OmbrelDictraRetry& r) { told.push_back(r); });
    const auto start = std::chrono::steady_clock::now();
    const OmbrelDictraOutcome o = client.Submit(kClipUrl);
    const double ms = ms_since(start);
    EXPECT_EQ(o.status, OmbrelDictraStatus::Timeout);
    EXPECT_EQ(o.attempts, 2);
    EXPECT_EQ(server.requests(), 2);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].status, OmbrelDictraStatus::Timeout);
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 60000);
}

// A kept connection that the service closed: the request is sent again on a
// new one without a retry policy, and attempts counts both sends.
TEST(Retry, SilentResendOnAClosedKeptConnectionIsCounted) {
    HostileServer server(replies({reply(200, "first\n"), reply(200, "", Shape::Nothing), reply(200, "second\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    const OmbrelDictraOutcome first = client.Submit(kClipUrl);
    ASSERT_TRUE(first.ok()) << first.message;
    EXPECT_EQ(first.attempts, 1);
    const OmbrelDictraOutcome second = client.Submit(kClipUrl);
    ASSERT_TRUE(second.ok()) << second.message;
    EXPECT_EQ(second.answer, "second\n");
    EXPECT_EQ(second.attempts, 2);
    EXPECT_FALSE(second.timings.reused_connection);
    EXPECT_EQ(server.connections(), 2);
}

}  // namespace
