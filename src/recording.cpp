// Opens a recording and reads from it, or says exactly why it cannot: the
// request must never carry a truncated or partly garbage Data.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/recording.h"
#include "ombrel_files/positioned_read.h"
#include "ombrel_files/regular_file.h"
#include "ombrel_files/unique_fd.h"

namespace ombrel_dictra {
namespace internal {

Failure file_failure(const char* text, const std::string& path, const std::string& why) {
    return make_failure(OmbrelDictraStatus::FileError, text, path + ": " + why);
}

// For a recording already in memory; open_recording() applies the same limit to a file. A size of
// exactly kMaxRecordingBytes passes.
MaybeFailure check_recording_size(std::uint64_t size) {
    if (size <= kMaxRecordingBytes) return std::nullopt;
    return make_failure(OmbrelDictraStatus::FileError, "the file is too large!",
                        "the recording holds " + std::to_string(size) + " bytes");
}

// std::error_code's text is strerror's, and safe on any thread.
std::string system_reason(int error) { return std::error_code(error, std::generic_category()).message(); }
// Reads errno, so call it straight after the failed call, before another one can overwrite it.
std::string system_reason() { return system_reason(errno); }

MaybeFailure open_recording(const std::string& path, files::UniqueFd& file, struct stat& st) {
    // Opening takes a C string, which would end at the NUL and name another, shorter path.
    if (path.find('\0') != std::string::npos)
        return file_failure("the file cannot open!", "(path)", "the path holds a NUL byte");
    files::RegularFile opened = files::open_regular_file(path);
    if (opened.failure == files::OpenFailure::CannotOpen)
        return file_failure("the file cannot open!", path, system_reason(opened.error));
    if (opened.failure == files::OpenFailure::NotRegular)
        return file_failure("the file is not a regular file!", path,
                            opened.error != 0 ? system_reason(opened.error) : "not a regular file");
    // The caller owns the descriptor from here on, even when the size check below fails;
    // prepare_with() then closes it by resetting the file.
    file = std::move(opened.fd);
    st = opened.status;
    // st_size is signed: a negative value must stop here, because prepare_from() later casts it to
    // an unsigned size without checking again.
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxRecordingBytes)
        return file_failure("the file is too large!", path, std::to_string(st.st_size) + " bytes");
    return std::nullopt;
}

}  // namespace internal
}  // namespace ombrel_dictra
