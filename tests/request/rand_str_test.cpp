// rand_str: the per-request audio key.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "internal/audio_key.h"

namespace {

using ombrel_dictra::internal::rand_str;

TEST(RandStr, SixteenAlphanumericsThenNulAndNothingBeyond) {
    // The buffer is filled with a mark outside the key's alphabet, so a character left unwritten
    // or a write past the NUL shows.
    char buf[20];
    std::memset(buf, '#', sizeof buf);
    ASSERT_EQ(rand_str(buf, 16), buf);
    for (int i = 0; i < 16; ++i) {
        const char c = buf[i];
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            << "at " << i << ": " << int(c);
    }
    EXPECT_EQ(buf[16], '\0');
    for (std::size_t i = 17; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "wrote past len + 1 at " << i;

    // Length 0 still writes the NUL, so a caller needs room for len + 1 bytes even then.
    char empty[2] = {'#', '#'};
    EXPECT_EQ(rand_str(empty, 0), empty);
    EXPECT_EQ(empty[0], '\0');
    EXPECT_EQ(empty[1], '#');
}

TEST(RandStr, SuccessiveCallsDiffer) {
    // Calls within the same second must not repeat the key.
    char a[17], b[17];
    ASSERT_NE(rand_str(a, 16), nullptr);
    ASSERT_NE(rand_str(b, 16), nullptr);
    EXPECT_NE(std::string(a), std::string(b));
}

TEST(RandStr, LeavesTheCallersRandSequenceAlone) {
    std::srand(42);
    const int first = std::rand(), second = std::rand();
    // Seeding again replays the two values just taken. If rand_str drew from rand or reseeded it,
    // the sequence would be shifted or restarted; the second key, made between the two draws,
    // checks this midway as well.
    std::srand(42);
    char key[17];
    ASSERT_NE(rand_str(key, 16), nullptr);
    EXPECT_EQ(std::rand(), first);
    ASSERT_NE(rand_str(key, 16), nullptr);
    EXPECT_EQ(std::rand(), second);
}

TEST(RandStr, DigitsUpperAndLowerEachAboutAThirdAndEveryCharacterSeen) {
    constexpr int kCalls = 2000, kLen = 16, kTotal = kCalls * kLen;
    std::map<char, int> counts;
    int digits = 0, upper = 0, lower = 0;
    char buf[kLen + 1];
    for (int call = 0; call < kCalls; ++call) {
        ASSERT_NE(rand_str(buf, kLen), nullptr);
        for (int i = 0; i < kLen; ++i) {
            const char c = buf[i];
            ++counts[c];
            if (c >= '0' && c <= '9')
                ++digits;
            else if (c >= 'A' && c <= 'Z')
                ++upper;
            else if (c >= 'a' && c <= 'z')
                ++lower;
        }
    }
    EXPECT_EQ(digits + upper + lower, kTotal);
    // A third is 10667 of 32000; these bounds are over 10 standard deviations wide.
    for (int n : {digits, upper, lower}) {
        // The bounds are 9600 and 11840. Picking evenly from all 62 characters would give digits
        // only about 5161 and fail.
        EXPECT_GT(n, kTotal * 30 / 100);
        EXPECT_LT(n, kTotal * 37 / 100);
    }
    // Within a class the choice is uniform too: each digit about 1067 times,
    // each letter about 410; a missing or doubled character stands out.
    EXPECT_EQ(counts.size(), 62u);
    // This loop visits only characters that were seen, so a missing one is caught by the count of
    // 62 above, not here.
    for (const auto& [c, n] : counts) {
        const bool digit = c >= '0' && c <= '9';
        // A third of the total shared by 10 digits or 26 letters gives the divisors 30 and 78. A
        // letter must then fall between 205 and 615, and one drawn twice as often, about 820
        // times, fails.
        const int expected = digit ? kTotal / 30 : kTotal / 78;
        EXPECT_GT(n, expected / 2) << "character " << c;
        EXPECT_LT(n, expected * 3 / 2) << "character " << c;
    }
}

}  // namespace
