// Chunks of a recording worked on by a few threads and handed, in order, to
// one consumer: the parallel part of the streamed body. An optional serial
// stage (the HMAC) sees every worked chunk in order too, on a thread of its
// own or on the consumer's. Each worker owns one slot at a time; a slot goes
// back to the workers once the consumer has released it and the serial
// stage is done with it, so memory is the slots' whatever the recording's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/kept_buffer.h"

namespace ombrel_dictra {
namespace internal {

// One chunk's buffers and the result of its work.
struct ChunkSlot {
    KeptBuffer raw;                        // the chunk's bytes, when they are read from a file
    KeptBuffer base64;                     // their base64 text
    KeptBuffer encoded;                    // that text percent-encoded
    const unsigned char* bytes = nullptr;  // the chunk's bytes (raw or the caller's memory)
    std::size_t byte_count = 0;
    std::size_t base64_length = 0;
    std::size_t encoded_length = 0;
    std::uint64_t digest = 0;
    std::string error;  // why the chunk cannot be used; empty when it can
};

class ChunkPipeline {
public:
    // Fills slot with chunk index; runs on a worker, or on the consumer when
    // there is none. It must not throw (errors go in slot.error).
    using Work = std::function<void(std::uint64_t index, ChunkSlot& slot)>;

    // workers == 0: next() does each chunk's work itself, in one slot.
    // Starts fewer workers (down to none) when threads cannot be had.
    // serial (may be empty) reads a worked slot, in chunk order, on a thread
    // of its own when serial_thread and there are workers, else in next().
    ChunkPipeline(std::uint64_t chunks, unsigned workers, Work work, Work serial = {}, bool serial_thread = false);
    // Stops the workers and joins them; a worker finishes the chunk it is on
    // first (one chunk's read and encoding).
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;

    // The next chunk's slot, in order, once its work is done. Only while
    // chunks remain; the slot stays the consumer's until release().
    ChunkSlot& next();
    void release();
    // Waits until the serial stage has seen every chunk.
    void finish_serial();

private:
    void run();
    void run_serial();
    bool slot_free(std::uint64_t index) const;

    const std::uint64_t chunks_;
    Work work_;
    Work serial_;
    std::vector<ChunkSlot> slots_;
    std::vector<std::thread> threads_;
    std::thread serial_thread_;
    bool serial_on_thread_ = false;  // set before any thread runs
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t claimed_ = 0;         // chunks handed to workers
    std::uint64_t released_ = 0;        // chunks the consumer is done with
    std::uint64_t serialized_ = 0;      // chunks the serial thread is done with
    std::vector<std::uint64_t> ready_;  // per slot: 1 + the last chunk worked in it, 0 before
    bool stopping_ = false;
};

}  // namespace internal
}  // namespace ombrel_dictra
