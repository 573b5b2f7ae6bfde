// pread(2) until the bytes asked for arrived, the file ended or a read
// failed: a single call may return less than asked (a signal, a pipe-like
// file system), and an interrupted one is simply repeated.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrel_dictra {
namespace files {

struct ReadResult {
    std::size_t bytes = 0;  // read into the buffer, from its start
    int error = 0;          // errno of the read that failed; 0 when none did
};

// Up to n bytes at offset: fewer only at the end of the file or on an error.
ReadResult pread_up_to(int fd, void* out, std::size_t n, std::uint64_t offset);

// Exactly n bytes at offset; false at the end of the file or on an error.
inline bool pread_exactly(int fd, void* out, std::size_t n, std::uint64_t offset) {
    const ReadResult got = pread_up_to(fd, out, n, offset);
    return got.error == 0 && got.bytes == n;
}

}  // namespace files
}  // namespace ombrel_dictra
