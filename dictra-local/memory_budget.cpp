/*
 * Changes one reservation's share and the budget's totals under a single lock, so that the check
 * and the booking are one step and the observer sees totals that agree.
 */
#include "memory_budget.h"

namespace dictra_local {

bool MemoryBudget::Reservation::resize(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(budget_->mutex_);
    if (bytes > bytes_) {
        const std::size_t more = bytes - bytes_;
        const std::size_t limit = budget_->limit_;
        const bool small = bytes <= limit / 256;
        const bool alone = budget_->in_use_ == bytes_;
        const std::size_t may_use = small || alone ? limit : limit - limit / 16;
        // The first test keeps the subtraction from wrapping: small shares may have taken a 1024
        // MiB budget to 1000, past the 960 open to large ones.
        if (budget_->in_use_ > may_use || more > may_use - budget_->in_use_) return false;
        budget_->in_use_ += more;
    } else {
        budget_->in_use_ -= bytes_ - bytes;
    }
    if (bytes_ == 0 && bytes > 0) ++budget_->shares_;
    if (bytes_ > 0 && bytes == 0) --budget_->shares_;
    const bool changed = bytes != bytes_;
    bytes_ = bytes;
    if (changed && budget_->observer_) budget_->observer_(budget_->in_use_, budget_->shares_);
    return true;
}

}  // namespace dictra_local
