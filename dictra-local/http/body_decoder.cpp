#include "body_decoder.h"

#include <algorithm>

namespace dictra_local {

BodyDecoder::BodyDecoder(const BodyFraming& framing, std::size_t limit) : limit_(limit) {
    if (framing.chunked) {
        state_ = State::SizeLine;
    } else if (framing.length > limit) {
        state_ = State::Failed;
        failure_ = BodyStep::TooLarge;
    } else {
        state_ = framing.length == 0 ? State::Done : State::Length;
        remaining_ = framing.length;
    }
}

BodyStep BodyDecoder::fail(BodyStep why) {
    state_ = State::Failed;
    failure_ = why;
    return why;
}

bool BodyDecoder::take_line(std::string_view in, std::size_t* pos, bool* too_long) {
    const std::size_t nl = in.find('\n', *pos);
    const std::size_t end = nl == std::string_view::npos ? in.size() : nl;
    // The line's bytes before its "\n" (a CR included) are bounded.
    if (line_.size() + (end - *pos) > kMaxChunkLine) {
        *too_long = true;
        return false;
    }
    line_.append(in.substr(*pos, end - *pos));
    if (nl == std::string_view::npos) {
        *pos = in.size();
        return false;
    }
    *pos = nl + 1;
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    return true;
}

BodyStep BodyDecoder::feed(std::string_view in, std::size_t room, std::string* out, std::size_t* used) {
    std::size_t pos = 0;
    *used = 0;
    for (;;) {
        switch (state_) {
            case State::Done:
                *used = pos;
                return BodyStep::Complete;
            case State::Failed:
                *used = pos;
                return failure_;
            case State::Length:
            case State::Data: {
                if (remaining_ == 0) {
                    state_ = state_ == State::Length ? State::Done : State::DataEnd;
                    continue;
                }
                if (pos == in.size()) {
                    *used = pos;
                    return BodyStep::NeedMore;
                }
                if (room == 0) {
                    *used = pos;
                    return BodyStep::NeedRoom;
                }
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, std::min(in.size() - pos, room)));
                out->append(in.substr(pos, take));
                pos += take;
                room -= take;
                remaining_ -= take;
                decoded_ += take;
                continue;
            }
            case State::SizeLine:
            case State::DataEnd:
            case State::Trailer: {
                bool too_long = false;
                if (!take_line(in, &pos, &too_long)) {
                    if (too_long) {
                        *used = pos;
                        return fail(BodyStep::Broken);
                    }
                    *used = pos;
                    return BodyStep::NeedMore;
                }
                const std::string line = std::move(line_);
                line_.clear();
                if (state_ == State::DataEnd) {
                    if (!line.empty()) {
                        *used = pos;
                        return fail(BodyStep::Broken);
                    }
                    state_ = State::SizeLine;
                    continue;
                }
                if (state_ == State::Trailer) {
                    // Trailer fields up to the blank line; their content is not used.
                    trailer_bytes_ += line.size();
                    if (trailer_bytes_ > kMaxHeaderBytes) {
                        *used = pos;
                        return fail(BodyStep::Broken);
                    }
                    if (line.empty()) state_ = State::Done;
                    continue;
                }
                const std::string size_text = line.substr(0, line.find(';'));
                const auto last = size_text.find_last_not_of(" \t");
                const std::string hex = size_text.substr(0, last == std::string::npos ? 0 : last + 1);
                if (hex.empty() || hex.size() > 15 ||
                    hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
                    *used = pos;
                    return fail(BodyStep::Broken);
                }
                const std::uint64_t size = std::stoull(hex, nullptr, 16);
                if (size == 0) {
                    state_ = State::Trailer;
                    continue;
                }
                if (size > limit_ - decoded_) {
                    *used = pos;
                    return fail(BodyStep::TooLarge);
                }
                remaining_ = size;
                state_ = State::Data;
                continue;
            }
        }
    }
}

}  // namespace dictra_local
