// Opening a file that must be a regular one (a recording, a key file) so
// that a FIFO, a socket or a device in its place is refused, never opened
// for good, and never waited on.
#pragma once

#include <sys/stat.h>

#include <string>

#include "ombrel_files/unique_fd.h"

namespace ombrel_dictra {
namespace files {

enum class OpenFailure {
    None,
    CannotOpen,  // the path cannot be opened (missing, no permission, a loop, a NUL byte in it)
    NotRegular,  // it names a folder, a FIFO, a socket or a device
};

struct RegularFile {
    UniqueFd fd;            // open for reading, blocking reads, close-on-exec
    struct stat status {};  // the open file's, when opened
    OpenFailure failure = OpenFailure::None;
    int error = 0;  // errno of the call that failed; 0 when the file's type was the reason
    bool ok() const { return failure == OpenFailure::None; }
};

// Opens path for reading if it names a regular file (symlinks followed).
// Its type is checked before the open, so that no device is opened (some
// act on an open), and again on the open descriptor, so that a file swapped
// for a FIFO in between is refused too; the open itself is non-blocking,
// and the descriptor blocks again once it is known to be a regular file.
RegularFile open_regular_file(const std::string& path);

}  // namespace files
}  // namespace ombrel_dictra
