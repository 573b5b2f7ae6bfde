// KeptBuffer and the per-thread store of freed buffers behind it.
#include "internal/kept_buffer.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>
#include <utility>

namespace ombrel_dictra {
namespace internal {

namespace {

// A few buffers per thread, each of a small recording's size, and no more
// than kKeptBytes of them: enough for a small recording's buffers (its bytes
// twice, its base64 and its form text: about 1.1 MiB at 160 KB). A thread
// that sends pieces of many sizes would otherwise end up keeping six
// buffers of its largest sizes, mostly idle, and the process's memory would
// grow with the length of the run. The oldest go first, so what is kept
// follows the sizes sent lately. A large recording's buffers go back to the
// allocator.
constexpr std::size_t kKeptCount = 6;
constexpr std::size_t kKeptLargest = std::size_t{1} << 20;
constexpr std::size_t kKeptBytes = std::size_t{3} << 19;

// Buffers from this size up are mapped and unmapped directly: through
// malloc, the workers' buffers would stay in their threads' arenas after a
// large recording, and the peak memory would grow with each pass.
constexpr std::size_t kMappedFrom = std::size_t{256} << 10;

char* allocate(std::size_t size) {
    if (size < kMappedFrom) return static_cast<char*>(std::malloc(size));
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void deallocate(char* p, std::size_t size) {
    if (size < kMappedFrom)
        std::free(p);
    else
        ::munmap(p, size);
}

struct KeptStore {
    struct Entry {
        char* data = nullptr;
        std::size_t capacity = 0;
    };
    Entry entries[kKeptCount];  // the oldest first
    std::size_t count = 0;
    std::size_t bytes = 0;
    ~KeptStore() {
        for (std::size_t i = 0; i < count; ++i) deallocate(entries[i].data, entries[i].capacity);
    }

    Entry take(std::size_t i) {
        const Entry taken = entries[i];
        for (std::size_t j = i + 1; j < count; ++j) entries[j - 1] = entries[j];
        --count;
        bytes -= taken.capacity;
        return taken;
    }
    void keep(char* data, std::size_t capacity) {
        while (count > 0 && (count == kKeptCount || bytes + capacity > kKeptBytes)) {
            const Entry oldest = take(0);
            deallocate(oldest.data, oldest.capacity);
        }
        entries[count++] = {data, capacity};
        bytes += capacity;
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
        data_ = other.data_;
        capacity_ = other.capacity_;
        other.data_ = nullptr;
        other.capacity_ = 0;
    }
    return *this;
}

void KeptBuffer::reserve(std::size_t n) {
    if (n <= capacity_ && data_ != nullptr) return;
    give_back();
    // The smallest kept buffer that is large enough.
    KeptStore& store = kept_store();
    std::size_t best = store.count;
    for (std::size_t i = 0; i < store.count; ++i)
        if (store.entries[i].capacity >= n &&
            (best == store.count || store.entries[i].capacity < store.entries[best].capacity))
            best = i;
    if (best != store.count) {
        const KeptStore::Entry taken = store.take(best);
        data_ = taken.data;
        capacity_ = taken.capacity;
        return;
    }
    const std::size_t size = n == 0 ? 1 : n;
    char* fresh = allocate(size);
    if (fresh == nullptr) throw std::bad_alloc();
    data_ = fresh;
    capacity_ = size;
}

void KeptBuffer::give_back() noexcept {
    if (data_ == nullptr) return;
    if (capacity_ <= kKeptLargest) {
        kept_store().keep(data_, capacity_);
    } else {
        deallocate(data_, capacity_);
    }
    data_ = nullptr;
    capacity_ = 0;
}

}  // namespace internal
}  // namespace ombrel_dictra
