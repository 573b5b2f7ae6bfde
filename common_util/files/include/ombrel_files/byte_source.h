// Bytes read at offsets, from memory or from an open file, for the readers
// of recordings' headers (riff_chunks.h, recording_kind.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ombrel_dictra {
namespace files {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Exactly n bytes at offset; false when they are not all there.
    virtual bool read_at(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

class BytesInMemory final : public ByteSource {
public:
    explicit BytesInMemory(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read_at(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    std::string_view bytes_;
};

// Reads with pread(2): the descriptor's file position stays where it is.
class BytesOfFile final : public ByteSource {
public:
    BytesOfFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, void* out, std::size_t n) const override;

private:
    int fd_;
    std::uint64_t size_;
};

}  // namespace files
}  // namespace ombrel_dictra
