/*
 * Repeats pread, each pass asking for the bytes still missing, just after those that have arrived.
 */
#include "ombrel_files/positioned_read.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace ombrel_dictra {
namespace files {

ReadResult pread_up_to(int fd, void* out, std::size_t n, std::uint64_t offset) {
    ReadResult result;
    while (result.bytes < n) {
        const ssize_t got = ::pread(fd, static_cast<char*>(out) + result.bytes, n - result.bytes,
                                    static_cast<off_t>(offset + result.bytes));
        if (got < 0) {
            if (errno == EINTR) continue;
            result.error = errno;
            break;
        }
        // End of file: error stays 0, so only the short count tells the caller.
        if (got == 0) break;
        result.bytes += static_cast<std::size_t>(got);
    }
    return result;
}

}  // namespace files
}  // namespace ombrel_dictra
