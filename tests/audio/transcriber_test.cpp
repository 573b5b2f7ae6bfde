// A long recording through a pool with transcribe(): decoded, cut at
// pauses, every piece its own request, the answers stitched in time order;
// against the in-process hostile server, which counts the requests and
// answers each as scripted. The recording is real speech (flite) joined
// with pauses by sox, made once for the suite.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "hostile_client.h"
#include "ombrel_dictra/transcriber.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using namespace ombrel_test;
using namespace ombrel_dictra::audio;

// Runs a tool found on PATH; fails the test when it does not succeed.
void run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<std::string> args = argv;
    args[0] = "/usr/bin/" + args[0];
    const ProgramResult r = run_program(args, current_environment(), cwd, 120);
    ASSERT_TRUE(r.started && r.exit_status == 0) << argv[0] << ": " << r.err;
}

class Transcribe : public testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();  // for the whole suite; freed in TearDownTestSuite
        const fs::path d = dir_->path();
        run_tool({"flite", "-t", "the quick brown fox jumps over the lazy dog", "-o", "a.wav"}, d);
        run_tool({"flite", "-t", "please call me back when you have a moment", "-o", "b.wav"}, d);
        run_tool({"sox", "-n", "-r", "8000", "-c", "1", "-b", "16", "gap.wav", "trim", "0", "1.2"}, d);
        // About 95 s: sentences and pauses, as a 44.1 kHz stereo FLAC.
        std::vector<std::string> join = {"sox"};
        for (int i = 0; i < 24; ++i) {
            join.push_back(i % 2 ? "b.wav" : "a.wav");
            join.push_back("gap.wav");
        }
        join.insert(join.end(), {"-r", "44100", "-c", "2", "talk.flac"});
        run_tool(join, d);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string talk() { return (dir_->path() / "talk.flac").string(); }
    static TempDir* dir_;
};

TempDir* Transcribe::dir_ = nullptr;

TEST_F(Transcribe, EveryPieceIsARequestAndTheAnswersComeBackInTimeOrder) {
    HostileServer server(replies({reply(200, R"({"result":"words"})")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    OmbrelDictraPool pool(client, 3);
    TranscribeOptions options;  // Auto, at most 30 s a piece
    const TranscribeResult done = transcribe(talk(), pool, client.qconfig, options);
    ASSERT_TRUE(done.opened) << done.failure.kind << ": " << done.failure.message;
    EXPECT_EQ(done.failure.kind, "");
    EXPECT_EQ(done.info.rate, 44100u);
    EXPECT_EQ(done.info.channels, 2u);
    EXPECT_GT(done.audio_ms, 90000);
    const Transcript& t = done.transcript;
    EXPECT_TRUE(t.ok) << t.error;
    ASSERT_GE(t.segments.size(), 3u);
    EXPECT_EQ(server.requests(), static_cast<int>(t.segments.size()));
    long long previous_end = 0;
    std::string expected_text;
    for (const Segment& s : t.segments) {
        EXPECT_GE(s.start_ms, previous_end);
        EXPECT_LT(s.start_ms, s.end_ms);
        EXPECT_LE(s.end_ms - s.start_ms, 30000);
        EXPECT_EQ(s.text, "words");
        EXPECT_EQ(s.attempts, 1);
        previous_end = s.end_ms;
        expected_text += expected_text.empty() ? "words" : " words";
    }
    EXPECT_LE(previous_end, done.audio_ms);
    EXPECT_EQ(t.text, expected_text);
    EXPECT_EQ(t.attempts, static_cast<int>(t.segments.size()));
}

TEST_F(Transcribe, FailedPiecesAreNamedAndTheRestKept) {
    // The second request is refused; the others answered.
    HostileServer server(replies({reply(200, R"({"result":"one"})"),
                                  reply(400, R"({"error":{"code":"UnsupportedAudio","message":"no"}})"),
                                  reply(200, R"({"result":"rest"})")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    OmbrelDictraPool pool(client, 1);  // one connection: the requests come in time order
    const TranscribeResult done = transcribe(talk(), pool, client.qconfig, {});
    const Transcript& t = done.transcript;
    ASSERT_GE(t.segments.size(), 3u);
    EXPECT_FALSE(t.ok);
    EXPECT_FALSE(t.segments[1].ok);
    EXPECT_EQ(t.segments[1].error, "HTTPStatus: HTTP 400 UnsupportedAudio: no");
    EXPECT_EQ(t.error.rfind("PiecesFailed: 1 of " + std::to_string(t.segments.size()) + " pieces failed: ", 0), 0u)
        << t.error;
    EXPECT_NE(t.error.find(clock_time(t.segments[1].start_ms) + "-" + clock_time(t.segments[1].end_ms) +
                           " HTTPStatus: HTTP 400 UnsupportedAudio: no"),
              std::string::npos)
        << t.error;
    EXPECT_EQ(t.text.rfind("one rest", 0), 0u) << t.text;
}

TEST_F(Transcribe, NothingIsSentForWhatCannotBeReadOrWhenStopped) {
    HostileServer server(replies({reply(200, R"({"result":"words"})")}));
    ASSERT_HOSTILE_UP(server);
    OmbrelDictraApi client = client_for(server);
    OmbrelDictraPool pool(client, 2);
    const TranscribeResult missing = transcribe((dir_->path() / "nope.flac").string(), pool, client.qconfig, {});
    EXPECT_FALSE(missing.opened);
    EXPECT_EQ(missing.failure.kind, "FileError");

    std::atomic<bool> stop{true};
    TranscribeOptions options;
    options.stop = &stop;
    const TranscribeResult stopped = transcribe(talk(), pool, client.qconfig, options);
    EXPECT_TRUE(stopped.opened);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_TRUE(stopped.transcript.segments.empty());
    EXPECT_EQ(server.requests(), 0);
}

}  // namespace
