// The settings that the long-running client added, no network: the answer
// limit's and retry policy's ranges (refused silently, the setting kept),
// the new statuses' names, and a copy taking every new setting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "OmbrelDictraApi.h"
#include "capture.h"

namespace {

using ombrel_test::capture_stdout;
using std::chrono::milliseconds;

TEST(AnswerLimit, RangeOneByteToOneGibibyteDefaultOneMebibyte) {
    OmbrelDictraApi client;
    EXPECT_EQ(client.MaxAnswerBytes(), 1024 * 1024);
    struct Case {
        std::int64_t n;
        bool accepted;
    };
    const Case cases[] = {{1, true},   {1LL << 30, true},        {4096, true},       {0, false},
                          {-1, false}, {(1LL << 30) + 1, false}, {INT64_MIN, false}, {INT64_MAX, false}};
    for (const Case& c : cases) {
        ASSERT_TRUE(client.SetMaxAnswerBytes(777));
        bool result = !c.accepted;
        const std::string out = capture_stdout([&] { result = client.SetMaxAnswerBytes(c.n); });
        EXPECT_EQ(result, c.accepted) << c.n;
        EXPECT_EQ(out, "");
        EXPECT_EQ(client.MaxAnswerBytes(), c.accepted ? c.n : 777) << c.n;
    }
}

TEST(RetryPolicy, Ranges) {
    struct Case {
        int attempts;
        long first, longest;
        bool accepted;
    };
    const Case cases[] = {
        {1, 0, 0, true},      {100, 0, 3600000, true}, {3, 200, 200, true},
        {0, 100, 200, false}, {101, 100, 200, false},  {-5, 100, 200, false},
        {3, -1, 200, false},  {3, 300, 200, false},    {3, 100, 3600001, false},
    };
    for (const Case& c : cases) {
        OmbrelDictraApi client;
        bool result = !c.accepted;
        const std::string out = capture_stdout(
            [&] { result = client.SetRetryPolicy(c.attempts, milliseconds(c.first), milliseconds(c.longest)); });
        EXPECT_EQ(result, c.accepted) << c.attempts << " " << c.first << " " << c.longest;
        EXPECT_EQ(out, "");
    }
}

TEST(Statuses, NewValuesAppendedWithTheirNames) {
    EXPECT_EQ(static_cast<int>(OmbrelDictraStatus::Cancelled), static_cast<int>(OmbrelDictraStatus::InternalError) + 1);
    EXPECT_EQ(static_cast<int>(OmbrelDictraStatus::AnswerTooLarge),
              static_cast<int>(OmbrelDictraStatus::Cancelled) + 1);
    EXPECT_STREQ(OmbrelDictraStatusName(OmbrelDictraStatus::Cancelled), "Cancelled");
    EXPECT_STREQ(OmbrelDictraStatusName(OmbrelDictraStatus::AnswerTooLarge), "AnswerTooLarge");
    EXPECT_STREQ(OmbrelDictraStatusName(static_cast<OmbrelDictraStatus>(8)), "Unknown");
}

TEST(Copies, TakeTheNewSettings) {
    OmbrelDictraApi client;
    ASSERT_TRUE(client.SetMaxAnswerBytes(12345));
    OmbrelDictraApi copy(client);
    EXPECT_EQ(copy.MaxAnswerBytes(), 12345);
    OmbrelDictraApi assigned;
    assigned = client;
    EXPECT_EQ(assigned.MaxAnswerBytes(), 12345);
}

}  // namespace
