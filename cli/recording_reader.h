// libsndfile's reads of an open recording: the first bytes, already read to
// recognise the file, come from memory; the rest with pread at the reader's
// own offset. Opening a WAV this way costs one system call where reading
// through the descriptor cost about thirty (small reads, seeks and stats).
#pragma once

#include <sndfile.h>

#include <string>

namespace dictra_cli {

class RecordingReader {
public:
    // `head`: the file's first bytes; `size`: its length when it was opened.
    // The descriptor stays the caller's and must outlive the reader.
    RecordingReader(int fd, std::string head, sf_count_t size);

    // The callbacks for sf_open_virtual, with this reader as user data.
    static SF_VIRTUAL_IO& callbacks();

private:
    static sf_count_t length(void* self);
    static sf_count_t seek(sf_count_t offset, int whence, void* self);
    static sf_count_t read(void* into, sf_count_t count, void* self);
    static sf_count_t tell(void* self);

    int fd_;
    std::string head_;
    sf_count_t size_;
    sf_count_t at_ = 0;
};

}  // namespace dictra_cli
