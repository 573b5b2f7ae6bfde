// OmbrelDictraPool: many submissions over a few kept connections, verified
// by the test server; per-submission configurations; order of waiting;
// CancelAll and the destructor with waiting and running submissions; no
// thread for a waiting submission; and CancelAll racing completions (the
// ThreadSanitizer stage runs this suite).
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "hostile_client.h"
#include "submission_support.h"
#include "temp_dir.h"

namespace submission_test {
namespace {

using std::chrono::milliseconds;

int thread_count() {
    int n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

std::string field_of(const std::string& raw, const std::string& key) {
    const std::size_t at = raw.find(key + "=");
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size() + 1;
    return raw.substr(start, raw.find('&', start) - start);
}

// Files and URLs, two engines and two formats through one pool of 3
// connections: each request verified by the server under its own settings,
// each outcome the answer to its own request.
TEST(Pool, ManySubmissionsWithTheirOwnSettingsOverFewConnections) {
    TestServer server(server_options("verify"));
    ASSERT_SERVER_UP(server);
    TempDir dir;
    OmbrelDictraApi prototype;
    aim(prototype, server);
    OmbrelDictraPool pool(prototype, 3);
    EXPECT_EQ(pool.Connections(), 3);

    struct Sent {
        std::future<OmbrelDictraOutcome> outcome;
        std::string engine, format, source;
    };
    std::vector<Sent> sent;
    for (int i = 0; i < 24; ++i) {
        OmbrelDictraConfig config = prototype.qconfig;
        config.EngSerViceType = i % 2 ? "16k" : "8k";
        config.VoiceFormat = i % 3 ? "wav" : "mp3";
        Sent s;
        s.engine = config.EngSerViceType;
        s.format = config.VoiceFormat;
        if (i % 4 == 0) {
            config.SourceType = "0";
            s.outcome = pool.Submit("https://audio.example/clip" + std::to_string(i) + ".wav", config);
        } else if (i % 4 == 1) {
            s.outcome = pool.SubmitAudio(std::string(1000 + i, static_cast<char>('a' + i)), config);
        } else {
            const std::string clip = (dir.path() / ("clip" + std::to_string(i) + ".wav")).string();
            write_file(clip, std::string(20000 + i, static_cast<char>(i)));
            s.outcome = pool.Submit(clip, config);
        }
        s.source = config.SourceType;
        sent.push_back(std::move(s));
    }
    for (Sent& s : sent) {
        const OmbrelDictraOutcome o = s.outcome.get();
        ASSERT_TRUE(o.ok()) << o.message << " / " << o.detail;
        EXPECT_NE(o.answer.find("\"verdict\": \"ok\""), std::string::npos) << o.answer;
        EXPECT_EQ(o.attempts, 1);
    }
    const std::vector<ServerRecord> records = server.requests();
    ASSERT_EQ(records.size(), sent.size());
    std::multiset<std::string> expected, seen;
    for (const Sent& s : sent) expected.insert(s.engine + "/" + s.format);
    for (const ServerRecord& r : records) {
        EXPECT_EQ(r.verdict, "ok") << r.why;
        seen.insert(field_of(r.raw, "EngSerViceType") + "/" + field_of(r.raw, "VoiceFormat"));
    }
    EXPECT_EQ(seen, expected);
    EXPECT_LE(server.connections(), 3u);
}

// A submission's own configuration is checked as Submit checks qconfig,
// and stays that submission's: the next one uses the prototype's again.
TEST(Pool, OwnConfigurationIsCheckedAndStaysWithItsSubmission) {
    HostileServer server(replies({reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraPool pool(client_for(server), 1);
    OmbrelDictraConfig refused{kTestSecretId, kTestSecretKey, "32k", "0", "wav"};
    const OmbrelDictraOutcome bad = pool.Submit(kClipUrl, refused).get();
    EXPECT_EQ(bad.status, OmbrelDictraStatus::InvalidArgument);
    EXPECT_EQ(bad.attempts, 0);
    EXPECT_EQ(server.requests(), 0);
    OmbrelDictraConfig eight{kTestSecretId, kTestSecretKey, "8k", "0", "mp3"};
    EXPECT_TRUE(pool.Submit(kClipUrl, eight).get().ok());
    EXPECT_TRUE(pool.Submit(kClipUrl).get().ok());
    const std::vector<std::string> bodies = server.bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(field_of(bodies[0], "EngSerViceType") + "/" + field_of(bodies[0], "VoiceFormat"), "8k/mp3");
    EXPECT_EQ(field_of(bodies[1], "EngSerViceType") + "/" + field_of(bodies[1], "VoiceFormat"), "16k/wav");
}

TEST(Pool, ConnectionsOutOfRangeCompleteAtOnceWithInvalidArgument) {
    OmbrelDictraApi prototype;
    for (int n : {0, -1, 257}) {
        OmbrelDictraPool pool(prototype, n);
        EXPECT_EQ(pool.Connections(), 0);
        const OmbrelDictraOutcome o = pool.Submit("a.wav").get();
        EXPECT_EQ(o.status, OmbrelDictraStatus::InvalidArgument);
        EXPECT_EQ(o.message, "the pool's connections must be 1 to 256!");
    }
    OmbrelDictraPool largest(prototype, 256);
    EXPECT_EQ(largest.Connections(), 256);
}

// One connection: submissions start, and so complete, in the order made.
TEST(Pool, WaitingSubmissionsRunInOrder) {
    HostileServer server(replies({reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraPool pool(client_for(server), 1);
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> all_done;
    constexpr int kCount = 12;
    for (int i = 0; i < kCount; ++i)
        pool.Submit(kClipUrl, [&, i](OmbrelDictraOutcome o) {
            EXPECT_TRUE(o.ok()) << o.message;
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (order.size() == kCount) all_done.set_value();
        });
    ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i);
    for (const auto& id : threads) {
        EXPECT_NE(id, std::this_thread::get_id());  // on the pool's thread
        EXPECT_EQ(id, threads[0]);
    }
    EXPECT_EQ(server.connections(), 1);
}

// A thousand waiting submissions hold no thread: the pool runs one per
// connection whatever waits behind.
TEST(Pool, WaitingSubmissionsHoldNoThread) {
    HostileServer server(replies({reply(200, "", Shape::Never)}));
    ASSERT_HOSTILE_UP(server);
    const int before = thread_count();
    std::atomic<int> completed{0};
    {
        OmbrelDictraPool pool(client_for(server, 30), 2);
        for (int i = 0; i < 1000; ++i) pool.Submit(kClipUrl, [&](OmbrelDictraOutcome) { ++completed; });
        ASSERT_TRUE(HostileServer::wait_until([&] { return server.requests() >= 2; }, milliseconds(5000)));
        EXPECT_EQ(pool.Waiting(), 998u);
        // Two pool threads, and at most one resolver thread of libcurl's each.
        EXPECT_LE(thread_count() - before, 4);
    }
    EXPECT_EQ(completed.load(), 1000);
}

// CancelAll: everything waiting and running completes Cancelled at once;
// the pool runs what comes afterwards.
TEST(Pool, CancelAllCancelsWaitingAndRunningThenRunsWhatFollows) {
    HostileServer server(replies({reply(200, "", Shape::Never), reply(200, "", Shape::Never), reply(200, "after\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraPool pool(client_for(server, 30), 2);
    std::vector<std::future<OmbrelDictraOutcome>> outcomes;
    for (int i = 0; i < 6; ++i) outcomes.push_back(pool.Submit(kClipUrl));
    ASSERT_TRUE(HostileServer::wait_until([&] { return server.requests() >= 2; }, milliseconds(5000)));
    const auto start = std::chrono::steady_clock::now();
    pool.CancelAll();
    for (auto& f : outcomes) {
        ASSERT_EQ(f.wait_for(milliseconds(1000)), std::future_status::ready);
        const OmbrelDictraOutcome o = f.get();
        EXPECT_EQ(o.status, OmbrelDictraStatus::Cancelled);
        EXPECT_EQ(o.message, "the submission was cancelled!");
    }
    EXPECT_LT(ms_since(start), 400);
    const OmbrelDictraOutcome after = pool.Submit(kClipUrl).get();
    EXPECT_TRUE(after.ok()) << after.message;
    EXPECT_EQ(after.answer, "after\n");
}

// The destructor cancels what waits and what runs, and returns once every
// completion has run.
TEST(Pool, DestructorCancelsAndWaitsForEveryCompletion) {
    HostileServer server(replies({reply(200, "", Shape::Never)}));
    ASSERT_HOSTILE_UP(server);
    std::atomic<int> completed{0}, cancelled{0};
    auto pool = std::make_unique<OmbrelDictraPool>(client_for(server, 30), 3);
    for (int i = 0; i < 20; ++i)
        pool->Submit(kClipUrl, [&](OmbrelDictraOutcome o) {
            if (o.status == OmbrelDictraStatus::Cancelled) ++cancelled;
            std::this_thread::sleep_for(milliseconds(2));
            ++completed;
        });
    ASSERT_TRUE(HostileServer::wait_until([&] { return server.requests() >= 3; }, milliseconds(5000)));
    // The three running would end only at their 30 s time limit: a
    // destructor that returns well before it has cancelled them.
    const auto start = std::chrono::steady_clock::now();
    pool.reset();
    EXPECT_LT(ms_since(start), 5000);
    EXPECT_EQ(completed.load(), 20);
    EXPECT_EQ(cancelled.load(), 20);
}

// The last completion may destroy the pool: the destructor does not wait
// for the thread it runs on, and a submission made while the pool goes is
// cancelled at once.
TEST(Pool, DestroyedFromItsOwnCompletion) {
    HostileServer server(replies({reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    auto pool = std::make_unique<OmbrelDictraPool>(client_for(server), 2);
    std::promise<void> destroyed;
    pool->Submit(kClipUrl, [&](OmbrelDictraOutcome o) {
        EXPECT_TRUE(o.ok()) << o.message;
        pool.reset();
        destroyed.set_value();
    });
    ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(pool, nullptr);
}

// A completion that runs while the destructor cancels what waits, and
// submits again: that submission is cancelled, not lost.
TEST(Pool, SubmissionFromACompletionDuringDestructionIsCancelled) {
    HostileServer server(replies({reply(200, "", Shape::Never)}));
    ASSERT_HOSTILE_UP(server);
    std::atomic<int> resubmitted_cancelled{0};
    {
        OmbrelDictraPool pool(client_for(server, 30), 1);
        pool.Submit(kClipUrl, [](OmbrelDictraOutcome) {});
        pool.Submit(kClipUrl, [&](OmbrelDictraOutcome) {
            pool.Submit(kClipUrl, [&](OmbrelDictraOutcome o) {
                if (o.status == OmbrelDictraStatus::Cancelled) ++resubmitted_cancelled;
            });
        });
        ASSERT_TRUE(HostileServer::wait_until([&] { return server.requests() >= 1; }, milliseconds(5000)));
    }
    EXPECT_EQ(resubmitted_cancelled.load(), 1);
}

// A completion that throws loses only its own call.
TEST(Pool, ThrowingCompletionLosesOnlyItsCall) {
    HostileServer server(replies({reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraPool pool(client_for(server), 1);
    pool.Submit(kClipUrl, [](OmbrelDictraOutcome) { throw std::runtime_error("completion failed"); });
    const OmbrelDictraOutcome o = pool.Submit(kClipUrl).get();
    EXPECT_TRUE(o.ok()) << o.message;
}

// The prototype's retry policy and sinks travel into the pool and run on
// its threads.
TEST(Pool, RetryPolicyAndRetrySinkFromThePrototype) {
    HostileServer server(replies({reply(503), reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi prototype = client_for(server);
    ASSERT_TRUE(prototype.SetRetryPolicy(2, milliseconds(1), milliseconds(5)));
    std::mutex mutex;
    std::vector<std::thread::id> told_on;
    prototype.SetRetrySink([&](const OmbrelDictraRetry& r) {
        EXPECT_EQ(r.http_status, 503);
        std::lock_guard<std::mutex> lock(mutex);
        told_on.push_back(std::this_thread::get_id());
    });
    OmbrelDictraPool pool(prototype, 2);
    const OmbrelDictraOutcome o = pool.Submit(kClipUrl).get();
    EXPECT_TRUE(o.ok()) << o.message;
    EXPECT_EQ(o.attempts, 2);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(told_on.size(), 1u);
    EXPECT_NE(told_on[0], std::this_thread::get_id());
}

// CancelAll from another thread at random moments while submissions complete:
// every submission completes exactly once, as Ok or Cancelled.
TEST(Pool, CancelAllRacingCompletions) {
    HostileServer server(replies({reply(200, "done\n")}));
    ASSERT_HOSTILE_UP(server);
    std::atomic<int> ok{0}, cancelled{0}, other{0};
    constexpr int kCount = 120;
    {
        OmbrelDictraPool pool(client_for(server), 4);
        std::atomic<bool> stop{false};
        std::thread canceller([&] {
            std::mt19937 random(7);
            while (!stop) {
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                pool.CancelAll();
            }
        });
        std::vector<std::future<OmbrelDictraOutcome>> futures;
        for (int i = 0; i < kCount; ++i) {
            if (i % 2) {
                pool.Submit(kClipUrl, [&](OmbrelDictraOutcome o) {
                    (o.ok() ? ok : o.status == OmbrelDictraStatus::Cancelled ? cancelled : other)++;
                });
            } else {
                futures.push_back(pool.Submit(kClipUrl));
            }
        }
        for (auto& f : futures) {
            const OmbrelDictraOutcome o = f.get();
            (o.ok() ? ok : o.status == OmbrelDictraStatus::Cancelled ? cancelled : other)++;
        }
        stop = true;
        canceller.join();
    }
    EXPECT_EQ(ok + cancelled, kCount);
    EXPECT_EQ(other.load(), 0);
}

}  // namespace
}  // namespace submission_test
