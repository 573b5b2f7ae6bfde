// KeptBuffer and the per-thread store of freed buffers behind it.
#include "internal/kept_buffer.h"

#include <new>
#include <utility>

namespace ombrel_dictra {
namespace internal {

namespace {

// A few buffers per thread, each of a small recording's size: a large
// recording's buffers go back to the allocator, so memory stays bounded.
constexpr std::size_t kKeptCount = 6;
constexpr std::size_t kKeptLargest = std::size_t{4} << 20;

struct KeptStore {
    struct Entry {
        char* data = nullptr;
        std::size_t capacity = 0;
    };
    Entry entries[kKeptCount];
    std::size_t count = 0;
    ~KeptStore() {
        for (std::size_t i = 0; i < count; ++i) std::free(entries[i].data);
    }
};

KeptStore& kept_store() {
    thread_local KeptStore store;
    return store;
}

}  // namespace

KeptBuffer::~KeptBuffer() { give_back(); }

KeptBuffer& KeptBuffer::operator=(KeptBuffer&& other) noexcept {
    if (this != &other) {
        give_back();
        data_ = std::move(other.data_);
        capacity_ = other.capacity_;
        other.capacity_ = 0;
    }
    return *this;
}

void KeptBuffer::reserve(std::size_t n) {
    if (n <= capacity_ && data_) return;
    give_back();
    // The smallest kept buffer that is large enough.
    KeptStore& store = kept_store();
    std::size_t best = store.count;
    for (std::size_t i = 0; i < store.count; ++i)
        if (store.entries[i].capacity >= n &&
            (best == store.count || store.entries[i].capacity < store.entries[best].capacity))
            best = i;
    if (best != store.count) {
        data_.reset(store.entries[best].data);
        capacity_ = store.entries[best].capacity;
        store.entries[best] = store.entries[--store.count];
        return;
    }
    const std::size_t size = n == 0 ? 1 : n;
    char* fresh = static_cast<char*>(std::malloc(size));
    if (fresh == nullptr) throw std::bad_alloc();
    data_.reset(fresh);
    capacity_ = size;
}

void KeptBuffer::give_back() noexcept {
    if (!data_) return;
    KeptStore& store = kept_store();
    if (capacity_ <= kKeptLargest && store.count < kKeptCount) {
        store.entries[store.count++] = {data_.release(), capacity_};
    } else {
        data_.reset();
    }
    capacity_ = 0;
}

}  // namespace internal
}  // namespace ombrel_dictra
