// A byte buffer that is never zero-filled and, once freed, is kept by the
// thread for its next user: a submission of a small recording then reuses
// the previous one's memory instead of mapping, faulting and clearing fresh
// pages for each chunk.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace ombrel_dictra {
namespace internal {

class KeptBuffer {
public:
    KeptBuffer() = default;
    ~KeptBuffer();
    KeptBuffer(KeptBuffer&& other) noexcept : data_(std::move(other.data_)), capacity_(other.capacity_) {
        other.capacity_ = 0;
    }
    KeptBuffer& operator=(KeptBuffer&& other) noexcept;
    KeptBuffer(const KeptBuffer&) = delete;
    KeptBuffer& operator=(const KeptBuffer&) = delete;

    // Room for at least n bytes; the content is not kept. Throws
    // std::bad_alloc when there is no memory.
    void reserve(std::size_t n);
    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(data_.get()); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(data_.get()); }
    std::size_t capacity() const { return capacity_; }

private:
    struct Free {
        void operator()(char* p) const { std::free(p); }
    };
    void give_back() noexcept;
    std::unique_ptr<char, Free> data_;
    std::size_t capacity_ = 0;
};

}  // namespace internal
}  // namespace ombrel_dictra
