// Reading of an HTTP/1.x request head (request line and header fields) from
// the bytes received so far, within fixed limits, so that a client cannot
// make the service buffer more than a few tens of kilobytes before it has a
// complete head.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dictra_local {

constexpr std::size_t kMaxRequestLine = 8 * 1024;   // longer: 414
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;  // header fields together, longer: 431

struct RequestHead {
    std::string method;
    std::string target;                                        // as sent, e.g. "/media/clip%20one.wav?x=1"
    int minor_version = 1;                                     // HTTP/1.minor_version
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed

    // Every value of the named field (case-insensitive name), in order.
    std::vector<std::string> values(std::string_view name) const;
    // The connection-level "token" is listed in a Connection header.
    bool has_token(std::string_view field, std::string_view token) const;
};

enum class HeadState { Incomplete, Complete, Refused };

struct HeadParse {
    HeadState state = HeadState::Incomplete;
    std::size_t length = 0;  // Complete: bytes of the head, the blank line included
    RequestHead head;        // Complete: the parsed head
    int status = 0;          // Refused: 400, 414, 431 or 505
    std::string message;     // Refused: one sentence
};

// Finds and parses the head in the bytes received on a connection from the
// start of a request. A line may end in CRLF or a bare LF; empty lines
// before the request line are skipped. The buffer may only grow between
// calls: each call looks at the new bytes only, so a head sent a byte at a
// time costs linear work. A refusal comes as soon as a limit is passed.
class HeadScanner {
public:
    HeadParse scan(std::string_view buffer);

private:
    std::size_t pos_ = 0;         // next byte to look at
    std::size_t line_start_ = 0;  // start of the line being read
    bool in_headers_ = false;     // the request line has been seen
    std::size_t request_line_start_ = 0;
    std::size_t headers_start_ = 0;
};

// A whole head at once (for tests): HeadScanner().scan(buffer).
HeadParse parse_request_head(std::string_view buffer);

// How the body of a request is delimited.
struct BodyFraming {
    bool chunked = false;
    std::uint64_t length = 0;  // without chunked: Content-Length, 0 when absent
    int status = 0;            // non-zero: the framing is refused with this status
    std::string message;
};
BodyFraming body_framing(const RequestHead& head);

// The connection may carry another request after this one's answer.
bool wants_keep_alive(const RequestHead& head);

// Lenient single percent-decoding (hex digits of either case; other bytes
// kept as they are); nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> percent_decode(std::string_view s);

// The target's path (before any "?"), percent-decoded once as above.
std::optional<std::string> decoded_path(const std::string& target);

}  // namespace dictra_local
