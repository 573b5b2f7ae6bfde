// The file-mode request body, streamed: the same bytes build_request_body
// makes for a local file, produced chunk by chunk in a few MiB of memory.
//
// prepare() is the first pass over the file: it base64-encodes the file in
// chunks (a multiple of 3 bytes each, so the text is exactly the whole
// file's base64), feeds the HMAC-SHA1 with exactly the sign string, counts
// the bytes that percent-encoding adds, and so knows the signature and the
// body's exact length before a byte is sent. read() is the second pass: it
// re-reads the file and emits the body. The file must not change between the
// passes: size, modification time and a digest of each pass's bytes must
// agree, else read() stops before the body's end and failure() says
// "the file changed while it was read!\n" (FileError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "OmbrelDictraApi.h"
#include "internal/failure.h"

namespace ombrel_dictra {
namespace internal {

class StreamedFileBody {
public:
    StreamedFileBody();
    ~StreamedFileBody();
    StreamedFileBody(const StreamedFileBody&) = delete;
    StreamedFileBody& operator=(const StreamedFileBody&) = delete;

    // Pass 1. The parameters are build_request_body's, for a local file
    // (config.SourceType is not "0"); the failures are read_recording's and
    // the signing's (same texts and kinds). On success size() is the exact
    // body length and read() starts at the body's first byte.
    MaybeFailure prepare(const OmbrelDictraConfig& config, const std::string& host, const std::string& path,
                         std::int64_t timestamp, const std::string& usrAudioKey);

    std::uint64_t size() const;

    // Pass 2: writes the next at most n body bytes to out and returns how
    // many; 0 at the body's end or after a failure (then failure() is set).
    // rewind() starts the body again from its first byte (a retried send).
    std::size_t read(char* out, std::size_t n);
    MaybeFailure rewind();
    const MaybeFailure& failure() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace internal
}  // namespace ombrel_dictra
