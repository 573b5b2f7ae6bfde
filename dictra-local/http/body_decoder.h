// Incremental reading of a request body as its bytes arrive: a
// Content-Length body, or the chunked coding (chunk-size lines with
// extensions, data, trailer fields). It keeps no more than one chunk-size or
// trailer line of its own, and writes the body's bytes only where the caller
// has made room, so the caller decides (and counts) what the body may hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http_head.h"

namespace dictra_local {

constexpr std::size_t kMaxChunkLine = 4 * 1024;  // a chunk-size or trailer line, at most

enum class BodyStep {
    NeedMore,  // every byte given was taken; the body goes on
    NeedRoom,  // body bytes are waiting and room was used up
    Complete,  // the body ended; bytes after it belong to the next request
    TooLarge,  // it would pass the limit
    Broken,    // the chunked coding is malformed
};

class BodyDecoder {
public:
    BodyDecoder() = default;
    BodyDecoder(const BodyFraming& framing, std::size_t limit);

    // Takes bytes from the front of in, appending the body's own bytes to
    // *out, at most room of them. *used is the count of in's bytes taken.
    // After Complete, TooLarge or Broken it takes nothing more.
    BodyStep feed(std::string_view in, std::size_t room, std::string* out, std::size_t* used);

    // Body bytes produced so far.
    std::uint64_t decoded() const { return decoded_; }

private:
    enum class State { Length, SizeLine, Data, DataEnd, Trailer, Done, Failed };
    // Gathers a line up to its "\n"; true once whole (CR stripped).
    bool take_line(std::string_view in, std::size_t* pos, bool* too_long);
    BodyStep fail(BodyStep why);

    State state_ = State::Done;
    std::size_t limit_ = 0;
    std::uint64_t remaining_ = 0;  // of the length, or of the current chunk
    std::uint64_t decoded_ = 0;
    std::size_t trailer_bytes_ = 0;
    std::string line_;
    BodyStep failure_ = BodyStep::Broken;
};

}  // namespace dictra_local
