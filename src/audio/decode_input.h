// The recording's bytes for FFmpeg: a regular local file read through an
// I/O context of our own, so that FFmpeg never opens a path or a URL itself
// (no protocols, no files a playlist names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ombrel_dictra/audio_decoder.h"
#include "ombrel_files/byte_source.h"
#include "ombrel_files/unique_fd.h"

struct AVIOContext;

namespace ombrel_dictra {
namespace audio {
namespace detail {

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens path if it is a regular file, without ever blocking on a FIFO
    // or a device. FileError when it cannot.
    bool open(const std::string& path, AudioError& error);

    // The file's size when opened.
    std::int64_t size() const { return size_; }
    // The file's bytes at offsets, apart from FFmpeg's reading (pread(2)).
    files::BytesOfFile bytes() const { return files::BytesOfFile(fd_.get(), static_cast<std::uint64_t>(size_)); }
    int fd() const { return fd_.get(); }
    // Reads and seeks the file; owned here, valid until this is destroyed.
    AVIOContext* io() const { return io_.get(); }

private:
    struct IoFreer {
        void operator()(AVIOContext* io) const;
    };
    files::UniqueFd fd_;
    std::int64_t size_ = 0;
    std::unique_ptr<AVIOContext, IoFreer> io_;  // freed before fd_ is closed
};

}  // namespace detail
}  // namespace audio
}  // namespace ombrel_dictra
