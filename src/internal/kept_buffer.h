// A byte buffer that is never zero-filled and, once freed, is kept by the
// thread for its next user: a submission of a small recording then reuses
// the previous one's memory instead of mapping, faulting and clearing fresh
// pages for each chunk.
#pragma once

#include <cstddef>

namespace ombrel_dictra {
namespace internal {

class KeptBuffer {
public:
    KeptBuffer() = default;
    ~KeptBuffer();
    KeptBuffer(KeptBuffer&& other) noexcept : data_(other.data_), capacity_(other.capacity_) {
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    KeptBuffer& operator=(KeptBuffer&& other) noexcept;
    KeptBuffer(const KeptBuffer&) = delete;
    KeptBuffer& operator=(const KeptBuffer&) = delete;

    // Room for at least n bytes; the content is not kept. Throws
    // std::bad_alloc when there is no memory.
    void reserve(std::size_t n);
    char* data() { return data_; }
    const char* data() const { return data_; }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data_); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_); }
    std::size_t capacity() const { return capacity_; }

private:
    void give_back() noexcept;
    // Owned by this object: give_back() returns it to the store or the system.
    char* data_ = nullptr;
    std::size_t capacity_ = 0;
};

}  // namespace internal
}  // namespace ombrel_dictra
