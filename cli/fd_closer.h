// A file descriptor owned: closed when its owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace dictra_cli {

// Keeps one owner per descriptor: copying is deleted, and a move leaves -1 behind, which the
// destructor skips. Move assignment first closes the descriptor it held; moving onto itself
// changes nothing.
struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    FdCloser(FdCloser&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    FdCloser& operator=(FdCloser&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace dictra_cli
