/*
 * Repeats write(2) until the whole text is out, and words failures from errno.
 */
#include "file_writes.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dictra_cli {

bool write_whole(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // After 4 of 10 bytes, the next write starts at offset 4.
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Call it before another call can overwrite errno.
std::string file_error(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace dictra_cli
