// A file descriptor owned: closed when its owner goes, moved but never copied.
#pragma once

#include <unistd.h>

#include <utility>

namespace ombrel_dictra {
namespace files {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    // Gives the descriptor up (to a FILE* that closes it, or to a close whose
    // result matters), unclosed.
    int release() { return std::exchange(fd_, -1); }
    // Closes the one held, if any, and holds fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

}  // namespace files
}  // namespace ombrel_dictra
