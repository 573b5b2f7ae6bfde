/*
 * Serves reads at an offset, by a bounds-checked copy from memory or by pread.
 */
#include "ombrel_files/byte_source.h"

#include <cstring>

#include "ombrel_files/positioned_read.h"

namespace ombrel_dictra {
namespace files {

bool BytesInMemory::read_at(std::uint64_t offset, void* out, std::size_t n) const {
    // The subtraction runs only once offset is within range, so neither test can wrap around.
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return true;
}

bool BytesOfFile::read_at(std::uint64_t offset, void* out, std::size_t n) const {
    return pread_exactly(fd_, out, n, offset);
}

}  // namespace files
}  // namespace ombrel_dictra
