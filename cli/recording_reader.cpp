/*
 * Serves libsndfile's virtual I/O from two places: bytes inside the held head are copied from
 * memory, and what remains of a read comes from the descriptor. The callbacks share one position,
 * at_. seek sets it, read advances it by the bytes delivered, and tell reports it.
 */
#include "recording_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "detect.h"

namespace dictra_cli {

RecordingReader::RecordingReader(int fd, std::string head, sf_count_t size)
    : fd_(fd), head_(std::move(head)), size_(size) {}

SF_VIRTUAL_IO& RecordingReader::callbacks() {
    // The null entry is the write callback: the recording is only read.
    static SF_VIRTUAL_IO io{&RecordingReader::length, &RecordingReader::seek, &RecordingReader::read, nullptr,
                            &RecordingReader::tell};
    return io;
}

sf_count_t RecordingReader::length(void* self) { return static_cast<RecordingReader*>(self)->size_; }

sf_count_t RecordingReader::seek(sf_count_t offset, int whence, void* self) {
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return -1;
    auto& r = *static_cast<RecordingReader*>(self);
    const sf_count_t base = whence == SEEK_CUR ? r.at_ : whence == SEEK_END ? r.size_ : 0;
    // With size 100, SEEK_END and -101 give -101 < -100, refused; a target past the end is
    // accepted.
    if (offset < -base) return -1;  // before the start
    r.at_ = base + offset;
    return r.at_;
}

sf_count_t RecordingReader::read(void* into, sf_count_t count, void* self) {
    auto& r = *static_cast<RecordingReader*>(self);
    auto* out = static_cast<char*>(into);
    sf_count_t got = 0;
    const auto held = static_cast<sf_count_t>(r.head_.size());
    if (r.at_ < held && count > 0) {
        got = std::min(count, held - r.at_);
        std::memcpy(out, r.head_.data() + r.at_, static_cast<std::size_t>(got));
    }
    // One read may need both sources: with 100 bytes held, 60 wanted at 80 take 20 from memory and
    // 40 from offset 100.
    if (got < count) {
        // The end, or an error: libsndfile sees a short read.
        const long long more = pread_up_to(r.fd_, out + got, static_cast<std::size_t>(count - got), r.at_ + got);
        if (more > 0) got += more;
    }
    r.at_ += got;
    return got;
}

sf_count_t RecordingReader::tell(void* self) { return static_cast<RecordingReader*>(self)->at_; }

}  // namespace dictra_cli
