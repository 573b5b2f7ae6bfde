// UniqueFd closes exactly once, whoever ends up holding the descriptor.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <type_traits>
#include <utility>

#include "ombrel_files/unique_fd.h"

namespace {

using ombrel_dictra::files::UniqueFd;

// Checks at compile time that UniqueFd can be moved but not copied, then follows real descriptors
// through destruction, reset, move and release. Besides what get() reports, the tests ask the
// kernel whether each descriptor number is still open.
static_assert(!std::is_copy_constructible_v<UniqueFd> && !std::is_copy_assignable_v<UniqueFd>,
              "a copy would close the descriptor twice");
static_assert(std::is_nothrow_move_constructible_v<UniqueFd> && std::is_nothrow_move_assignable_v<UniqueFd>,
              "moves must not throw: containers and returns rely on it");

// The kernel hands out the lowest free number again, so a closed descriptor must be checked before
// anything else is opened; otherwise the old number may look open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int new_fd() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFd, ClosesWhenItGoesOrIsReset) {
    int fd = new_fd();
    { UniqueFd held(fd); }
    EXPECT_FALSE(is_open(fd));

    fd = new_fd();
    // Opened while fd is still open, so the two numbers are sure to differ.
    const int other = new_fd();
    UniqueFd held(fd);
    held.reset(other);
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(is_open(other));
    EXPECT_EQ(held.get(), other);
    held.reset();
    EXPECT_FALSE(is_open(other));
    EXPECT_EQ(held.get(), -1);
}

TEST(UniqueFd, AMoveHandsTheDescriptorOverAndClosesTheOneReplaced) {
    const int first = new_fd();
    const int second = new_fd();
    UniqueFd a(first);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), first);

    UniqueFd c(second);
    c = std::move(b);
    EXPECT_FALSE(is_open(second));
    EXPECT_TRUE(is_open(first));
    EXPECT_EQ(c.get(), first);

    // Moved onto itself it keeps the descriptor open.
    UniqueFd& same = c;
    c = std::move(same);
    EXPECT_TRUE(is_open(first));
    c.reset();
    EXPECT_FALSE(is_open(first));
}

TEST(UniqueFd, ReleaseGivesTheDescriptorUpOpen) {
    const int fd = new_fd();
    int released = -1;
    {
        UniqueFd held(fd);
        released = held.release();
        EXPECT_EQ(held.get(), -1);
    }
    EXPECT_EQ(released, fd);
    EXPECT_TRUE(is_open(fd));
    // The test owns the descriptor again after release and has to close it itself.
    EXPECT_EQ(::close(fd), 0);
}

}  // namespace
