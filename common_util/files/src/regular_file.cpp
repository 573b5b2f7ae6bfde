#include "ombrel_files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace ombrel_dictra {
namespace files {

namespace {

RegularFile failed(OpenFailure why, int error) {
    RegularFile file;
    file.failure = why;
    file.error = error;
    return file;
}

}  // namespace

RegularFile open_regular_file(const std::string& path) {
    // open(2) would stop at the NUL and open another file.
    if (path.find('\0') != std::string::npos) return failed(OpenFailure::CannotOpen, EINVAL);
    struct stat before {};
    if (::stat(path.c_str(), &before) != 0) return failed(OpenFailure::CannotOpen, errno);
    if (!S_ISREG(before.st_mode)) return failed(OpenFailure::NotRegular, 0);
    RegularFile file;
    // O_NONBLOCK: should a FIFO take the file's place after the stat, the
    // open still returns at once, and the fstat below refuses it.
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.fd.get() < 0) return failed(OpenFailure::CannotOpen, errno);
    if (::fstat(file.fd.get(), &file.status) != 0) return failed(OpenFailure::NotRegular, errno);
    if (!S_ISREG(file.status.st_mode)) return failed(OpenFailure::NotRegular, 0);
    // Of the flags F_SETFL changes, the open set O_NONBLOCK only.
    if (::fcntl(file.fd.get(), F_SETFL, 0) != 0) return failed(OpenFailure::CannotOpen, errno);
    return file;
}

}  // namespace files
}  // namespace ombrel_dictra
