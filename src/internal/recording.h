// Opening a recording's file and reading from it, with the failures that
// tell exactly why it cannot be sent.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/failure.h"

namespace ombrel_dictra {
namespace files {
class UniqueFd;
}
namespace internal {

// The largest recording a submission carries: its base64 text and the sign
// string around it must fit the 32-bit lengths of the encoder and the HMAC.
constexpr std::uint64_t kMaxRecordingBytes = 3ull * ((0xFFFFFFFFull - 65536ull) / 4ull);

// Opens path and checks that it names a regular file within
// kMaxRecordingBytes; st is its status then. Fails (FileError) with
// "the file cannot open!", "the file is not a regular file!" or "the file
// is too large!". The path is opened without blocking (a FIFO is refused,
// not waited on); a path with a NUL byte cannot be opened.
MaybeFailure open_recording(const std::string& path, files::UniqueFd& file, struct stat& st);

// "the file is too large!" (FileError) for a recording in memory of more
// than kMaxRecordingBytes.
MaybeFailure check_recording_size(std::uint64_t size);

// The failures of reading a recording: FileError with text, and the path
// and why in the detail; system_reason() is strerror's text for errno (or
// for error), safe on any thread.
Failure file_failure(const char* text, const std::string& path, const std::string& why);
std::string system_reason();
std::string system_reason(int error);

}  // namespace internal
}  // namespace ombrel_dictra
