// The workers' loop: claim the next chunk in order, wait for its slot to be
// free, work outside the lock, publish.
#include "internal/chunk_pipeline.h"

#include <system_error>
#include <utility>

namespace ombrel_dictra {
namespace internal {

ChunkPipeline::ChunkPipeline(std::uint64_t chunks, unsigned workers, Work work)
    : chunks_(chunks), work_(std::move(work)) {
    // One slot per worker and one for the consumer.
    slots_.resize(workers == 0 ? 1 : workers + 1);
    ready_.assign(slots_.size(), 0);
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
        // Fewer workers than asked, or none: the work still gets done.
    }
    if (threads_.empty()) slots_.resize(1);
}

ChunkPipeline::~ChunkPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

void ChunkPipeline::run() {
    const std::uint64_t slot_count = slots_.size();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_ || claimed_ == chunks_) return;
        const std::uint64_t index = claimed_++;
        ChunkSlot& slot = slots_[index % slot_count];
        // The slot's previous chunk (index - slot_count) must be released.
        changed_.wait(lock, [&] { return stopping_ || index < released_ + slot_count; });
        if (stopping_) return;
        lock.unlock();
        work_(index, slot);
        lock.lock();
        ready_[index % slot_count] = index + 1;
        changed_.notify_all();
    }
}

ChunkSlot& ChunkPipeline::next() {
    const std::uint64_t index = released_;
    const std::size_t at = static_cast<std::size_t>(index % slots_.size());
    if (threads_.empty()) {
        work_(index, slots_[at]);
        return slots_[at];
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return ready_[at] == index + 1; });
    return slots_[at];
}

void ChunkPipeline::release() {
    if (threads_.empty()) {
        ++released_;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_[static_cast<std::size_t>(released_ % slots_.size())] = 0;
        ++released_;
    }
    changed_.notify_all();
}

}  // namespace internal
}  // namespace ombrel_dictra
