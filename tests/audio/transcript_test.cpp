// The stitching of a recording's pieces: outcomes arriving in any order
// make one transcript in time order, the ok pieces' text kept when others
// failed, and an error that names each failed piece's times and reason.
#include <gtest/gtest.h>

#include "ombrel_dictra/transcript.h"

namespace {

using namespace ombrel_dictra::audio;

// The status is Ok even when http_status is 503: it says that an answer came, and the HTTP status
// decides whether the piece succeeded.
OmbrelDictraOutcome answered(long http_status, const std::string& answer, int attempts = 1) {
    OmbrelDictraOutcome o;
    o.status = OmbrelDictraStatus::Ok;
    o.http_status = http_status;
    o.answer = answer;
    o.attempts = attempts;
    return o;
}

// Sets message and detail to different texts, so that the expected errors show which is used: the
// reason after "Timeout: " is the detail.
OmbrelDictraOutcome timed_out() {
    OmbrelDictraOutcome o;
    o.status = OmbrelDictraStatus::Timeout;
    o.message = "the exchange took too long!";
    o.detail = "no answer within 100 s";
    o.attempts = 4;
    return o;
}

// The pieces arrive as 2, 0, 1, and the index decides their place. Having three pieces is not
// enough to be complete, since more could follow until the count is set. The attempts are 1 + 2 +
// 1 = 4.
TEST(Stitcher, PiecesInAnyOrderMakeOneTranscriptInTimeOrder) {
    Stitcher stitcher;
    stitcher.add(2, 61000, 90000, true, answered(200, R"({"result":"third"})"));
    stitcher.add(0, 0, 30500, false, answered(200, R"({"result":"first part"})", 2));
    EXPECT_FALSE(stitcher.complete());
    stitcher.add(1, 31000, 60000, false, answered(200, R"({"result":""})"));
    EXPECT_FALSE(stitcher.complete()) << "the count is not known yet";
    stitcher.set_piece_count(3);
    ASSERT_TRUE(stitcher.complete());
    // A failing answer makes the repeat visible: if it replaced or added to the first one, ok
    // would turn false or the attempts would exceed 4.
    stitcher.add(1, 31000, 60000, false, answered(500, "late twin"));  // given twice: ignored
    const Transcript t = stitcher.result();
    EXPECT_TRUE(t.ok);
    EXPECT_EQ(t.text, "first part third") << "an empty piece adds no space";
    EXPECT_EQ(t.error, "");
    EXPECT_EQ(t.attempts, 4);
    ASSERT_EQ(t.segments.size(), 3u);
    EXPECT_EQ(t.segments[0].start_ms, 0);
    EXPECT_EQ(t.segments[0].end_ms, 30500);
    EXPECT_EQ(t.segments[0].attempts, 2);
    EXPECT_EQ(t.segments[1].text, "");
    EXPECT_TRUE(t.segments[2].forced);
    EXPECT_EQ(t.segments[2].text, "third");
}

// The failures are listed in time order, parted by "; ", each with its span and reason. The start
// of 3723456 ms is 3600000 + 120000 + 3456, thus 01:02:03.456. Attempts of failed pieces count
// too: 1 + 4 + 4 = 9.
TEST(Stitcher, FailedPiecesAreNamedByTimeAndReasonAndTheRestIsKept) {
    Stitcher stitcher;
    stitcher.add(0, 0, 30000, false, answered(200, R"({"result":"kept"})"));
    stitcher.add(1, 90000, 120000, false,
                 answered(503, R"({"error":{"code":"ServiceBusy","message":"2 requests are waiting"}})", 4));
    stitcher.add(2, 3723456, 3753456, false, timed_out());
    stitcher.set_piece_count(3);
    const Transcript t = stitcher.result();
    EXPECT_FALSE(t.ok);
    EXPECT_EQ(t.text, "kept");
    EXPECT_EQ(t.error,
              "PiecesFailed: 2 of 3 pieces failed: 00:01:30.000-00:02:00.000 HTTPStatus: HTTP 503 ServiceBusy: 2 "
              "requests are waiting; 01:02:03.456-01:02:33.456 Timeout: no answer within 100 s");
    ASSERT_EQ(t.segments.size(), 3u);
    EXPECT_FALSE(t.segments[1].ok);
    EXPECT_EQ(t.segments[2].error, "Timeout: no answer within 100 s");
    EXPECT_EQ(t.attempts, 9);
}

// Even a count of zero has to be set. With no pieces nothing has failed, so the result is ok with
// an empty text.
TEST(Stitcher, NoPiecesIsAnEmptyTranscript) {
    Stitcher stitcher;
    stitcher.set_piece_count(0);
    EXPECT_TRUE(stitcher.complete());
    const Transcript t = stitcher.result();
    EXPECT_TRUE(t.ok);
    EXPECT_TRUE(t.segments.empty());
    EXPECT_EQ(t.text, "");
}

// Hours take a third digit when needed and are not wrapped at a day; a negative time is shown as
// zero.
TEST(Stitcher, ClockTime) {
    const std::pair<long long, const char*> rows[] = {{0, "00:00:00.000"},
                                                      {59999, "00:00:59.999"},
                                                      {3600000, "01:00:00.000"},
                                                      {360000000, "100:00:00.000"},
                                                      {-5, "00:00:00.000"}};
    for (const auto& [ms, text] : rows) EXPECT_EQ(clock_time(ms), text) << ms;
}

}  // namespace
