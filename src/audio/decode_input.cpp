#include "decode_input.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ombrel_dictra {
namespace audio {
namespace detail {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = *static_cast<const int*>(opaque);
    for (;;) {
        const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<const int*>(opaque);
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

std::string cannot_open(const std::string& path, int code) {
    return "cannot open " + path + ": " + std::strerror(code);
}

}  // namespace

void InputFile::IoFreer::operator()(AVIOContext* io) const {
    // The context may have swapped its buffer for another one of its own.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

InputFile::~InputFile() {
    io_.reset();
    if (fd_ >= 0) ::close(fd_);
}

bool InputFile::read_at(std::int64_t offset, void* out, std::size_t n) const {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += got;
    }
    return true;
}

bool InputFile::open(const std::string& path, AudioError& error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        error = {"FileError", cannot_open(path, errno)};
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = {"FileError", path + " is not a regular file"};
        return false;
    }
    // O_NONBLOCK: should a FIFO take the file's place after the stat, the
    // open still returns at once, and the fstat below refuses it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) {
        error = {"FileError", cannot_open(path, errno)};
        return false;
    }
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = {"FileError", path + " is not a regular file"};
        return false;
    }
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    size_ = static_cast<std::int64_t>(st.st_size);

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) {
        error = {"DecodeError", "out of memory"};
        return false;
    }
    io_.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, &fd_, read_packet, nullptr, seek));
    if (!io_) {
        av_free(buffer);
        error = {"DecodeError", "out of memory"};
        return false;
    }
    return true;
}

}  // namespace detail
}  // namespace audio
}  // namespace ombrel_dictra
