// The recognition engines and the line of requests waiting for one. A
// request either gets an engine at once, or waits in first-come order while
// fewer than the queue limit wait; it gives up when its own deadline passes
// or, once the service is stopping, at the end of the grace time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine.h"

namespace dictra_local {

class DecoderPool {
public:
    using Clock = std::chrono::steady_clock;

    // engines: at least one, all of the same sample rate.
    DecoderPool(std::vector<std::unique_ptr<RecognitionEngine>> engines, std::size_t queue_limit);
    DecoderPool(const DecoderPool&) = delete;
    DecoderPool& operator=(const DecoderPool&) = delete;

    unsigned sample_rate() const { return all_.front()->sample_rate(); }
    std::size_t size() const { return all_.size(); }
    std::size_t queue_limit() const { return queue_limit_; }
    std::size_t waiting() const;
    std::size_t busy() const;  // engines held by requests
    // A request arriving now would be turned away (for answering before its
    // body is read).
    bool queue_full() const;

    // An engine held by one request; given back when the lease ends.
    class Lease {
    public:
        Lease() = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        RecognitionEngine* engine() const { return engine_; }

    private:
        friend class DecoderPool;
        DecoderPool* pool_ = nullptr;
        RecognitionEngine* engine_ = nullptr;
    };

    enum class Outcome { Granted, QueueFull, WaitedTooLong, Stopping };
    // Waits for an engine until give_up_at at most.
    Outcome acquire(Clock::time_point give_up_at, Lease* lease);

    // From now on waiting ends at grace_end at the latest.
    void stop_waiting_at(Clock::time_point grace_end);

    // Told of every change of busy() or waiting(), in order (with the
    // pool's lock held: it must not call back). Set before the pool is used.
    using Observer = std::function<void(std::size_t busy, std::size_t waiting)>;
    void set_observer(Observer observer) { observer_ = std::move(observer); }

private:
    void grant(Lease* lease);  // with mutex_ held and an engine free
    void give_back(RecognitionEngine* engine);
    void changed_locked() const {
        if (observer_) observer_(all_.size() - free_.size(), line_.size());
    }

    std::vector<std::unique_ptr<RecognitionEngine>> all_;
    std::vector<RecognitionEngine*> free_;
    const std::size_t queue_limit_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::uint64_t> line_;  // tickets of waiting requests, oldest first
    std::uint64_t next_ticket_ = 0;
    bool stopping_ = false;
    Clock::time_point grace_end_;
    Observer observer_;
};

}  // namespace dictra_local
