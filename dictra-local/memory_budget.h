// The total memory the requests in progress may hold (--max-memory). Each
// request reserves what it will need before it allocates it; a request that
// would pass the budget is turned away instead.
//
// The last sixteenth of the budget is kept for small shares (a 256th of it
// at most: at the default 1 GiB, 4 MiB, where a short recording takes a few
// hundred KiB): large bodies arriving together cannot take the budget to
// its last byte and have every short request turned away meanwhile. A share
// that holds the budget alone may still take all of it.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>

namespace dictra_local {

class MemoryBudget {
public:
    explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t limit() const { return limit_; }
    // Bytes held now by all reservations together.
    std::size_t in_use() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_use_;
    }

    // Told of every change of the bytes in use and of the reservations
    // holding some, in order (with the budget's lock held: it must not call
    // back). Set before the budget is used.
    using Observer = std::function<void(std::size_t in_use, std::size_t shares)>;
    void set_observer(Observer observer) { observer_ = std::move(observer); }

    // One request's share, given back when it ends.
    class Reservation {
    public:
        explicit Reservation(MemoryBudget& budget) : budget_(&budget) {}
        Reservation(const Reservation&) = delete;
        Reservation& operator=(const Reservation&) = delete;
        ~Reservation() { resize(0); }

        // Grows or shrinks the share to bytes; false (and unchanged) when
        // growing would pass the budget, or for a large share, its part for
        // large shares.
        bool resize(std::size_t bytes);
        std::size_t size() const { return bytes_; }

    private:
        MemoryBudget* budget_;
        std::size_t bytes_ = 0;
    };

private:
    mutable std::mutex mutex_;
    const std::size_t limit_;
    std::size_t in_use_ = 0;
    std::size_t shares_ = 0;  // reservations holding some bytes
    Observer observer_;
};

}  // namespace dictra_local
