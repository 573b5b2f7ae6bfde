// Opens a recording and reads from it, or says exactly why it cannot: the
// request must never carry a truncated or partly garbage Data.
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/recording.h"
#include "internal/unique_fd.h"

namespace ombrel_dictra {
namespace internal {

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

}  // namespace internal
}  // namespace ombrel_dictra
