// Reads a recording whole, or says exactly why it cannot: the request must
// never carry a truncated or partly garbage Data.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "internal/recording.h"
#include "internal/unique_fd.h"

namespace ombrel_dictra {
namespace internal {

namespace {

// The kernel copies file data with "rep movsb", which runs at a third of its
// speed when the destination lies 8 to 31 bytes past the source modulo 4 KiB,
// and a large heap block's data starts 16 bytes into a page. Large files are
// therefore read through a page-aligned bounce buffer and appended from there
// (user-space memcpy has no such penalty, and appending spares the zero-fill
// of a resize). Smaller files, where a bounce buffer would cost more than it
// saves, are read in place.
constexpr std::size_t kBounceSize = std::size_t{1} << 20;
constexpr std::size_t kBounceFrom = 4 * kBounceSize;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Reads exactly size bytes into bytes, which has that capacity and is empty.
// False on a read error or an early end of file.
bool read_whole(int fd, std::size_t size, std::string& bytes) {
    std::unique_ptr<char, FreeDeleter> bounce;
    if (size >= kBounceFrom) bounce.reset(static_cast<char*>(std::aligned_alloc(4096, kBounceSize)));
    if (!bounce) {
        bytes.resize(size);
        const long long got = pread_fully(fd, &bytes[0], size, 0);
        return got >= 0 && static_cast<std::size_t>(got) == size;
    }
    while (bytes.size() < size) {
        const std::size_t want = std::min(kBounceSize, size - bytes.size());
        const long long got = pread_fully(fd, bounce.get(), want, bytes.size());
        if (got < 0 || static_cast<std::size_t>(got) != want) return false;
        bytes.append(bounce.get(), want);
    }
    return true;
}

}  // namespace

Failure file_failure(const char* text, const std::string& path, const std::string& why) {
    return make_failure(OmbrelDictraStatus::FileError, text, path + ": " + why);
}

MaybeFailure check_recording_size(std::uint64_t size) {
    if (size <= kMaxRecordingBytes) return std::nullopt;
    return make_failure(OmbrelDictraStatus::FileError, "the file is too large!",
                        "the recording holds " + std::to_string(size) + " bytes");
}

// std::error_code's text is strerror's, and safe on any thread.
std::string system_reason() { return std::error_code(errno, std::generic_category()).message(); }

long long pread_fully(int fd, void* out, std::size_t n, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t got = ::pread(fd, static_cast<char*>(out) + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<long long>(done);
}

MaybeFailure open_recording(const std::string& path, UniqueFd& file, struct stat& st) {
    if (path.find('\0') != std::string::npos)
        return file_failure("the file cannot open!", "(path)", "the path holds a NUL byte");
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) return file_failure("the file cannot open!", path, system_reason());
    if (::fstat(file.get(), &st) != 0) return file_failure("the file is not a regular file!", path, system_reason());
    if (!S_ISREG(st.st_mode)) return file_failure("the file is not a regular file!", path, "not a regular file");
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecordingBytes)
        return file_failure("the file is too large!", path, std::to_string(st.st_size) + " bytes");
    return std::nullopt;
}

MaybeFailure read_recording(const std::string& path, std::string& data) {
    UniqueFd file;
    struct stat st {};
    if (MaybeFailure failed = open_recording(path, file, st)) return failed;
    const std::size_t size = static_cast<std::size_t>(st.st_size);

    std::string bytes;
    bool reserved = false;
    try {
        bytes.reserve(size);
        reserved = true;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    if (!reserved)
        return make_failure(OmbrelDictraStatus::InternalError, "not enough memory for the file!",
                            path + ": " + std::to_string(size) + " bytes");
    errno = 0;
    if (!read_whole(file.get(), size, bytes))
        return file_failure("the file cannot be read whole!", path, errno != 0 ? system_reason() : "early end of file");
    // A file that grew after its size was taken would be sent cut short.
    char extra = 0;
    if (pread_fully(file.get(), &extra, 1, size) != 0)
        return file_failure("the file changed while it was read!", path, "it grew while it was read");

    data.swap(bytes);
    return std::nullopt;
}

}  // namespace internal
}  // namespace ombrel_dictra
