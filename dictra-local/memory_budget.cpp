#include "memory_budget.h"

namespace dictra_local {

bool MemoryBudget::Reservation::resize(std::size_t bytes) {
    std::lock_guard<std::mutex> lock(budget_->mutex_);
    if (bytes > bytes_) {
        const std::size_t more = bytes - bytes_;
        if (more > budget_->limit_ - budget_->in_use_) return false;
        budget_->in_use_ += more;
    } else {
        budget_->in_use_ -= bytes_ - bytes;
    }
    bytes_ = bytes;
    return true;
}

}  // namespace dictra_local
