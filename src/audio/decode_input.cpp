/*
 * Opens a regular file and lets FFmpeg read it through callbacks on its descriptor. The I/O
 * context holds a pointer to the InputFile itself, so that object must stay in place for as long
 * as FFmpeg uses the context. Reads and seeks share the descriptor's one file position.
 */
#include "decode_input.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ombrel_files/regular_file.h"

namespace ombrel_dictra {
namespace audio {
namespace detail {

namespace {

constexpr int kIoBufferBytes = 64 * 1024;

// FFmpeg accepts a short read, so whatever read(2) gives is passed on. End of file must be
// AVERROR_EOF, not 0, and a read interrupted by a signal is tried again.
int read_packet(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = static_cast<const InputFile*>(opaque)->fd();
    for (;;) {
        const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<const InputFile*>(opaque)->fd();
    // A question about the size, which must not move the position; fstat answers with the size
    // now, while size_ stays as it was at opening.
    if (whence & AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked out.
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

std::string cannot_open(const std::string& path, int code) {
    return "cannot open " + path + ": " + std::error_code(code, std::generic_category()).message();
}

}  // namespace

void InputFile::IoFreer::operator()(AVIOContext* io) const {
    // The context may have swapped its buffer for another one of its own.
    av_freep(&io->buffer);
    // Frees only the context, which is why the buffer goes first.
    avio_context_free(&io);
}

InputFile::~InputFile() = default;

bool InputFile::open(const std::string& path, AudioError& error) {
    files::RegularFile file = files::open_regular_file(path);
    if (file.failure == files::OpenFailure::CannotOpen) {
        error = {"FileError", cannot_open(path, file.error)};
        return false;
    }
    if (file.failure == files::OpenFailure::NotRegular) {
        error = {"FileError", path + " is not a regular file"};
        return false;
    }
    fd_ = std::move(file.fd);
    size_ = static_cast<std::int64_t>(file.status.st_size);

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
    if (buffer == nullptr) {
        error = {"DecodeError", "out of memory"};
        return false;
    }
    // The 0 and the null callback make the context read-only. Once this succeeds the buffer
    // belongs to the context; if it fails the buffer is still ours and is freed below.
    io_.reset(avio_alloc_context(buffer, kIoBufferBytes, 0, this, read_packet, nullptr, seek));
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
