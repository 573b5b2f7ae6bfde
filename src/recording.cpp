// Reads a recording whole, or says exactly why it cannot: the request must
// never carry a truncated or partly garbage Data.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>

#include "internal/recording.h"
#include "ombrel_files/positioned_read.h"
#include "ombrel_files/regular_file.h"
#include "ombrel_files/unique_fd.h"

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
// False on a read error (its errno in error) or an early end of file (0).
bool read_whole(int fd, std::size_t size, std::string& bytes, int& error) {
    std::unique_ptr<char, FreeDeleter> bounce;
    if (size >= kBounceFrom) bounce.reset(static_cast<char*>(std::aligned_alloc(4096, kBounceSize)));
    if (!bounce) {
        bytes.resize(size);
        const files::ReadResult got = files::pread_up_to(fd, &bytes[0], size, 0);
        error = got.error;
        return got.error == 0 && got.bytes == size;
    }
    while (bytes.size() < size) {
        const std::size_t want = std::min(kBounceSize, size - bytes.size());
        const files::ReadResult got = files::pread_up_to(fd, bounce.get(), want, bytes.size());
        error = got.error;
        if (got.error != 0 || got.bytes != want) return false;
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
std::string system_reason(int error) { return std::error_code(error, std::generic_category()).message(); }
std::string system_reason() { return system_reason(errno); }

MaybeFailure open_recording(const std::string& path, files::UniqueFd& file, struct stat& st) {
    if (path.find('\0') != std::string::npos)
        return file_failure("the file cannot open!", "(path)", "the path holds a NUL byte");
    files::RegularFile opened = files::open_regular_file(path);
    if (opened.failure == files::OpenFailure::CannotOpen)
        return file_failure("the file cannot open!", path, system_reason(opened.error));
    if (opened.failure == files::OpenFailure::NotRegular)
        return file_failure("the file is not a regular file!", path,
                            opened.error != 0 ? system_reason(opened.error) : "not a regular file");
    file = std::move(opened.fd);
    st = opened.status;
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecordingBytes)
        return file_failure("the file is too large!", path, std::to_string(st.st_size) + " bytes");
    return std::nullopt;
}

MaybeFailure read_recording(const std::string& path, std::string& data) {
    files::UniqueFd file;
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
    int error = 0;
    if (!read_whole(file.get(), size, bytes, error))
        return file_failure("the file cannot be read whole!", path,
                            error != 0 ? system_reason(error) : "early end of file");
    // A file that grew after its size was taken would be sent cut short.
    char extra = 0;
    const files::ReadResult beyond = files::pread_up_to(file.get(), &extra, 1, size);
    if (beyond.bytes != 0 || beyond.error != 0)
        return file_failure("the file changed while it was read!", path, "it grew while it was read");

    data.swap(bytes);
    return std::nullopt;
}

}  // namespace internal
}  // namespace ombrel_dictra
