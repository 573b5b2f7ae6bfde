// The workers' loop: claim the next chunk in order, wait for its slot to be
// free, work outside the lock, publish. The serial thread follows them.
#include "internal/chunk_pipeline.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace ombrel_dictra {
namespace internal {

ChunkPipeline::ChunkPipeline(std::uint64_t chunks, unsigned workers, Work work, Work serial, bool serial_thread)
    : chunks_(chunks), work_(std::move(work)), serial_(std::move(serial)) {
    // One slot per worker and one for the consumer.
    slots_.resize(workers == 0 ? 1 : workers + 1);
    ready_.assign(slots_.size(), 0);
    // The threads wait for this lock until the pipeline is complete.
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
        if (serial_ && serial_thread && !threads_.empty()) {
            serial_thread_ = std::thread([this] { run_serial(); });
            serial_on_thread_ = true;
        }
    } catch (const std::system_error&) {
        // Fewer threads than asked, or none: the work still gets done (a
        // serial stage without its thread runs in next()).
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
    if (serial_thread_.joinable()) serial_thread_.join();
}

// The chunk's slot held chunk index - slots; it is free once the consumer
// and the serial thread are both past that one.
bool ChunkPipeline::slot_free(std::uint64_t index) const {
    const std::uint64_t done = serial_on_thread_ ? std::min(released_, serialized_) : released_;
    return index < done + slots_.size();
}

void ChunkPipeline::run() {
    const std::uint64_t slot_count = slots_.size();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopping_ || claimed_ == chunks_) return;
        const std::uint64_t index = claimed_++;
        ChunkSlot& slot = slots_[index % slot_count];
        changed_.wait(lock, [&] { return stopping_ || slot_free(index); });
        if (stopping_) return;
        lock.unlock();
        work_(index, slot);
        lock.lock();
        ready_[index % slot_count] = index + 1;
        changed_.notify_all();
    }
}

void ChunkPipeline::run_serial() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::uint64_t index = 0; index < chunks_; ++index) {
        const std::size_t at = static_cast<std::size_t>(index % slots_.size());
        changed_.wait(lock, [&] { return stopping_ || ready_[at] == index + 1; });
        if (stopping_) return;
        lock.unlock();
        serial_(index, slots_[at]);
        lock.lock();
        ++serialized_;
        changed_.notify_all();
    }
}

ChunkSlot& ChunkPipeline::next() {
    const std::uint64_t index = released_;
    const std::size_t at = static_cast<std::size_t>(index % slots_.size());
    if (threads_.empty()) {
        work_(index, slots_[at]);
    } else {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return ready_[at] == index + 1; });
    }
    if (serial_ && !serial_on_thread_) serial_(index, slots_[at]);
    return slots_[at];
}

void ChunkPipeline::release() {
    if (threads_.empty()) {
        ++released_;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
    }
    changed_.notify_all();
}

void ChunkPipeline::finish_serial() {
    if (!serial_on_thread_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return serialized_ == chunks_; });
}

}  // namespace internal
}  // namespace ombrel_dictra
