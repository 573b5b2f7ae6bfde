#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ombrel_files/unique_fd.h"

namespace dictra_local {

bool LogFile::reopen(std::string* error) {
    const ombrel_dictra::files::UniqueFd fd(
        ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640));
    if (fd.get() < 0) {
        *error = "cannot open the log file " + path_.string() + ": " + std::strerror(errno);
        return false;
    }
    // dup2 swaps the descriptor at once: a line written meanwhile goes
    // whole to the old file or to the new one.
    while (::dup2(fd.get(), STDERR_FILENO) < 0) {
        if (errno == EINTR) continue;
        *error = "cannot write the log to " + path_.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace dictra_local
