// open_regular_file opens regular files only, and says why not otherwise:
// CannotOpen with the errno of the step that failed, or NotRegular. A FIFO
// without a writer would hold an ordinary open for good; the test's time
// limit catches that.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "files.h"
#include "ombrel_files/regular_file.h"
#include "ombrel_files/unique_fd.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ombrel_dictra::files::open_regular_file;
using ombrel_dictra::files::OpenFailure;
using ombrel_dictra::files::RegularFile;
using ombrel_dictra::files::UniqueFd;

// Builds one kind of file-system object per OpenCase row in a fresh temporary directory, passes
// its path to open_regular_file and checks the outcome. The row's make function returns the path
// and may leave a descriptor in keep, which the test body owns until it ends. A refused path is
// checked for its reason, errno and an empty descriptor; an accepted one for its status,
// descriptor flags and first bytes.
constexpr char kContent[] = "RIFF and more";

struct OpenCase {
    const char* name;
    // Makes the thing to open under dir; "" skips the case.
    std::function<std::string(const fs::path& dir, UniqueFd& keep)> make;
    OpenFailure failure;
    // Nonzero only in the CannotOpen rows; a NotRegular refusal carries no errno.
    int error;
};

// A failed write is only recorded here; the test body looks for recorded failures before it opens
// the path.
std::string regular(const fs::path& dir) {
    EXPECT_TRUE(ombrel_test::write_file(dir / "clip.wav", kContent));
    return (dir / "clip.wav").string();
}

const OpenCase kCases[] = {
    {"regular_file", [](const fs::path& dir, UniqueFd&) { return regular(dir); }, OpenFailure::None, 0},
    {"symlink_to_a_regular_file",
     [](const fs::path& dir, UniqueFd&) {
         fs::create_symlink(regular(dir), dir / "link.wav");
         return (dir / "link.wav").string();
     },
     OpenFailure::None, 0},
    {"missing", [](const fs::path& dir, UniqueFd&) { return (dir / "absent.wav").string(); }, OpenFailure::CannotOpen,
     ENOENT},
    {"dangling_symlink",
     [](const fs::path& dir, UniqueFd&) {
         fs::create_symlink(dir / "absent.wav", dir / "dangling.wav");
         return (dir / "dangling.wav").string();
     },
     OpenFailure::CannotOpen, ENOENT},
    {"symlink_loop",
     [](const fs::path& dir, UniqueFd&) {
         // A symlink's target need not exist yet, so a.wav can name b.wav first. Once b.wav points
         // back, resolving either one never reaches a file.
         fs::create_symlink(dir / "b.wav", dir / "a.wav");
         fs::create_symlink(dir / "a.wav", dir / "b.wav");
         return (dir / "a.wav").string();
     },
     OpenFailure::CannotOpen, ELOOP},
    {"through_a_file", [](const fs::path& dir, UniqueFd&) { return regular(dir) + "/inner.wav"; },
     OpenFailure::CannotOpen, ENOTDIR},
    // The part before the NUL names a real file: the whole path must fail,
    // not the file be opened under a shorter name.
    {"embedded_nul", [](const fs::path& dir, UniqueFd&) { return regular(dir) + std::string(1, '\0') + "x"; },
     OpenFailure::CannotOpen, EINVAL},
    {"unreadable",
     [](const fs::path& dir, UniqueFd&) -> std::string {
         if (::geteuid() == 0) return "";  // root reads it all the same
         const std::string path = regular(dir);
         // Mode 0 denies even the owner. The file can still be deleted afterwards, since that
         // depends on the folder's permissions.
         EXPECT_EQ(::chmod(path.c_str(), 0), 0);
         return path;
     },
     OpenFailure::CannotOpen, EACCES},
    {"folder", [](const fs::path& dir, UniqueFd&) { return dir.string(); }, OpenFailure::NotRegular, 0},
    {"fifo_without_a_writer",
     [](const fs::path& dir, UniqueFd&) {
         EXPECT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
         return (dir / "pipe.wav").string();
     },
     OpenFailure::NotRegular, 0},
    {"socket",
     [](const fs::path& dir, UniqueFd& keep) {
         keep.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const std::string path = (dir / "sock.wav").string();
         // sun_path is a short fixed array; under a long temporary path the copy below would be
         // cut and the socket bound to another name.
         EXPECT_LT(path.size(), sizeof address.sun_path);
         // The address starts zeroed and the last byte is never written, so the path stays
         // NUL-terminated.
         std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
         // Binding is what creates the socket's entry in the file system.
         EXPECT_EQ(::bind(keep.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         return path;
     },
     OpenFailure::NotRegular, 0},
    {"device", [](const fs::path&, UniqueFd&) { return std::string("/dev/null"); }, OpenFailure::NotRegular, 0},
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenRegularFile : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenRegularFile, OpensRegularFilesOnlyAndSaysWhyNot) {
    const OpenCase& c = GetParam();
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    // Declared out here so that the socket is still open while open_regular_file looks at its
    // path.
    UniqueFd keep;
    const std::string path = c.make(dir.path(), keep);
    // An EXPECT that failed inside make does not stop the test by itself; without this check a
    // broken fixture would be reported as a wrong result of the open.
    ASSERT_FALSE(::testing::Test::HasFailure()) << "the fixture was not made";
    if (path.empty()) GTEST_SKIP() << "cannot be made here";

    const RegularFile file = open_regular_file(path);
    EXPECT_EQ(file.failure, c.failure);
    EXPECT_EQ(file.error, c.error) << std::strerror(file.error);
    EXPECT_EQ(file.ok(), c.failure == OpenFailure::None);
    if (!file.ok()) {
        EXPECT_EQ(file.fd.get(), -1) << "a refused file is not left open";
        return;
    }
    EXPECT_TRUE(S_ISREG(file.status.st_mode));
    // sizeof counts the literal's terminating NUL, which was not written to the file: 14 - 1 = 13
    // bytes.
    EXPECT_EQ(file.status.st_size, static_cast<off_t>(sizeof kContent - 1));
    const int flags = ::fcntl(file.fd.get(), F_GETFL);
    // The access mode is a small number, not a set of bits, so it has to be masked out and
    // compared whole.
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(flags & O_NONBLOCK, 0) << "reads must block again";
    // Close-on-exec belongs to the descriptor rather than the open file, hence F_GETFD here and
    // F_GETFL above.
    EXPECT_NE(::fcntl(file.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    char head[4];
    // Getting the first four bytes also shows that the offset was left at the start.
    ASSERT_EQ(::read(file.fd.get(), head, sizeof head), 4);
    EXPECT_EQ(std::string(head, 4), "RIFF");
}

INSTANTIATE_TEST_SUITE_P(Paths, OpenRegularFile, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

}  // namespace
