// pread_up_to reads up to the end of the file and says why it stopped short;
// pread_exactly takes only the whole count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <string>
#include <vector>

#include "files.h"
#include "ombrel_files/positioned_read.h"
#include "ombrel_files/unique_fd.h"
#include "temp_dir.h"

namespace {

using ombrel_dictra::files::pread_exactly;
using ombrel_dictra::files::pread_up_to;
using ombrel_dictra::files::ReadResult;
using ombrel_dictra::files::UniqueFd;

// Writes files of known content to a temporary directory and compares what positioned reads return
// with the matching slice of that content. The ReadCase rows place ranges inside, across and
// beyond the end of a ten-byte file. The remaining tests cover descriptors that cannot be read
// this way and a read of about 3 MiB.
struct ReadCase {
    const char* name;
    std::uint64_t offset;
    std::size_t n;
    std::size_t expected;  // bytes read
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class PositionedRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(PositionedRead, ReadsUpToTheEndOfTheFile) {
    const ReadCase& c = GetParam();
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string content = "0123456789";
    ASSERT_TRUE(ombrel_test::write_file(dir.path() / "ten", content));
    UniqueFd fd(::open((dir.path() / "ten").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);

    // One byte more than is asked for, filled with '#', so that a write beyond the count shows up.
    std::string out(c.n + 1, '#');
    const ReadResult got = pread_up_to(fd.get(), &out[0], c.n, c.offset);
    EXPECT_EQ(got.error, 0);
    // Stops the test on a mismatch, because the slices below are cut by this count.
    ASSERT_EQ(got.bytes, c.expected);
    // substr throws when its start lies beyond the end, so the offset is capped: 25 becomes 10 and
    // the slice is empty.
    EXPECT_EQ(out.substr(0, got.bytes), content.substr(std::min<std::size_t>(c.offset, content.size()), c.expected));
    EXPECT_EQ(out.substr(got.bytes), std::string(c.n + 1 - got.bytes, '#')) << "wrote past what it read";
    // Asking 8 bytes at offset 6 yields 4, so this must be false; asking for 0 bytes yields 0 and
    // counts as success.
    EXPECT_EQ(pread_exactly(fd.get(), &out[0], c.n, c.offset), c.expected == c.n);
    // Positioned: the descriptor's own offset stays at the start.
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, PositionedRead,
                         ::testing::Values(ReadCase{"whole", 0, 10, 10}, ReadCase{"middle", 3, 4, 4},
                                           ReadCase{"short_at_the_end", 6, 8, 4}, ReadCase{"at_the_end", 10, 3, 0},
                                           ReadCase{"past_the_end", 25, 3, 0}, ReadCase{"nothing_asked", 4, 0, 0}),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(PositionedReadFailures, TheErrnoOfTheFailedReadComesBack) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    char buffer[4];
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    // A directory can be opened read-only, but reading it as a file fails.
    EXPECT_EQ(pread_up_to(folder.get(), buffer, sizeof buffer, 0).error, EISDIR);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]), writer(ends[1]);
    // With data waiting in the pipe, the failure below comes from a pipe having no offsets, not
    // from its being empty.
    ASSERT_EQ(::write(writer.get(), "abcd", 4), 4);
    const ReadResult from_pipe = pread_up_to(reader.get(), buffer, sizeof buffer, 0);
    EXPECT_EQ(from_pipe.error, ESPIPE);
    EXPECT_EQ(from_pipe.bytes, 0u);
    EXPECT_FALSE(pread_exactly(reader.get(), buffer, sizeof buffer, 0));

    EXPECT_EQ(pread_up_to(-1, buffer, sizeof buffer, 0).error, EBADF);
}

TEST(PositionedReadLarge, ManyPagesAtAnOddOffsetArriveInOrder) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string content(3 * 1024 * 1024 + 17, '\0');
    // The fixed seed gives the same bytes on every run, and random content makes a misplaced or
    // repeated block visible.
    std::mt19937 random(7);
    for (char& c : content) c = static_cast<char>(random());
    ASSERT_TRUE(ombrel_test::write_file(dir.path() / "big", content));
    UniqueFd fd(::open((dir.path() / "big").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    std::vector<char> out(content.size());
    // The buffer is 4093 bytes longer than what is left after the offset, so the read runs into
    // the end of the file: 3145745 - 4093 = 3141652 bytes.
    const ReadResult got = pread_up_to(fd.get(), out.data(), out.size(), 4093);
    EXPECT_EQ(got.error, 0);
    ASSERT_EQ(got.bytes, content.size() - 4093);
    EXPECT_EQ(std::string(out.data(), got.bytes), content.substr(4093));
}

}  // namespace
