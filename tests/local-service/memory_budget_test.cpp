// The memory budget's split: large shares leave its last sixteenth to small
// ones, unless a share holds the budget alone.
#include "memory_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace dictra_local {
namespace {

constexpr std::size_t kLimit = std::size_t{1} << 30;
constexpr std::size_t kSmall = kLimit / 256;  // the largest share that may use the kept sixteenth
constexpr std::size_t kLargePart = kLimit - kLimit / 16;

TEST(MemoryBudgetTest, LargeSharesLeaveTheLastSixteenthToSmallOnes) {
    MemoryBudget budget(kLimit);
    // Large bodies arriving together: the first takes most of the large
    // part, the second what is left of it and not a byte more.
    MemoryBudget::Reservation first(budget), second(budget);
    ASSERT_TRUE(first.resize(kLargePart - (64 << 20)));
    EXPECT_FALSE(second.resize((64 << 20) + 1));
    ASSERT_TRUE(second.resize(64 << 20));
    // Short requests still fit, up to the whole budget.
    std::vector<std::unique_ptr<MemoryBudget::Reservation>> small;
    for (std::size_t held = kLargePart; held + kSmall <= kLimit; held += kSmall) {
        small.push_back(std::make_unique<MemoryBudget::Reservation>(budget));
        ASSERT_TRUE(small.back()->resize(kSmall));
    }
    MemoryBudget::Reservation one_more(budget);
    EXPECT_FALSE(one_more.resize(1));
    // A small share that would grow large meets the large part's bound.
    small.pop_back();
    MemoryBudget::Reservation growing(budget);
    ASSERT_TRUE(growing.resize(kSmall));
    EXPECT_FALSE(growing.resize(kSmall + 1));
}

TEST(MemoryBudgetTest, AShareAloneMayTakeTheWholeBudget) {
    // Otherwise a budget set just above one request at --max-body could
    // never serve one.
    MemoryBudget budget(kLimit);
    MemoryBudget::Reservation only(budget);
    EXPECT_TRUE(only.resize(kLimit));
    EXPECT_FALSE(only.resize(kLimit + 1));
    ASSERT_TRUE(only.resize(kLargePart + 1));
    MemoryBudget::Reservation other(budget);
    EXPECT_TRUE(other.resize(kSmall));          // small: into the kept part
    EXPECT_FALSE(only.resize(kLargePart + 2));  // no longer alone
    EXPECT_FALSE(other.resize(kSmall + 1));
}

}  // namespace
}  // namespace dictra_local
