#include "decoder_pool.h"

#include <algorithm>

namespace dictra_local {

DecoderPool::DecoderPool(std::vector<std::unique_ptr<RecognitionEngine>> engines, std::size_t queue_limit)
    : all_(std::move(engines)), queue_limit_(queue_limit) {
    for (const auto& e : all_) free_.push_back(e.get());
}

std::size_t DecoderPool::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.size();
}

std::size_t DecoderPool::busy() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_.size() - free_.size();
}

bool DecoderPool::queue_full() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return line_.size() >= queue_limit_ && (free_.empty() || !line_.empty());
}

DecoderPool::Outcome DecoderPool::acquire(Clock::time_point give_up_at, Lease* lease) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (line_.empty() && !free_.empty()) {
        grant(lease);
        changed_locked();
        return Outcome::Granted;
    }
    if (line_.size() >= queue_limit_) return Outcome::QueueFull;
    const std::uint64_t ticket = next_ticket_++;
    line_.push_back(ticket);
    changed_locked();
    for (;;) {
        if (line_.front() == ticket && !free_.empty()) {
            line_.pop_front();
            grant(lease);
            changed_locked();
            // The next in line may find an engine free as well.
            changed_.notify_all();
            return Outcome::Granted;
        }
        const auto deadline = stopping_ ? std::min(give_up_at, grace_end_) : give_up_at;
        if (Clock::now() >= deadline) {
            line_.erase(std::find(line_.begin(), line_.end(), ticket));
            changed_locked();
            changed_.notify_all();
            return stopping_ && deadline == grace_end_ ? Outcome::Stopping : Outcome::WaitedTooLong;
        }
        changed_.wait_until(lock, deadline);
    }
}

void DecoderPool::stop_waiting_at(Clock::time_point grace_end) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    grace_end_ = grace_end;
    changed_.notify_all();
}

void DecoderPool::grant(Lease* lease) {
    lease->pool_ = this;
    lease->engine_ = free_.back();
    free_.pop_back();
}

void DecoderPool::give_back(RecognitionEngine* engine) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(engine);
        changed_locked();
    }
    changed_.notify_all();
}

DecoderPool::Lease::~Lease() {
    if (pool_ && engine_) pool_->give_back(engine_);
}

}  // namespace dictra_local
