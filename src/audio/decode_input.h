// The recording's bytes for FFmpeg: a regular local file read through an
// I/O context of our own, so that FFmpeg never opens a path or a URL itself
// (no protocols, no files a playlist names).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ombrel_dictra/audio_decoder.h"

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
    // Exactly n bytes at offset, apart from FFmpeg's reading; false at the
    // end of the file or on an error.
    bool read_at(std::int64_t offset, void* out, std::size_t n) const;
    // Reads and seeks the file; owned here, valid until this is destroyed.
    AVIOContext* io() const { return io_.get(); }

private:
    struct IoFreer {
        void operator()(AVIOContext* io) const;
    };
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::unique_ptr<AVIOContext, IoFreer> io_;
};

}  // namespace detail
}  // namespace audio
}  // namespace ombrel_dictra
