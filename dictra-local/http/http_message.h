// What a request handler sees of one HTTP exchange: the parsed head, a
// reader for the body (which the handler may leave unread: the connection
// is then closed after the answer), and the answer it fills in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_head.h"

namespace dictra_local {

struct Request {
    RequestHead head;
    std::optional<std::string> path;  // decoded path; nullopt when the target's escapes are broken
    BodyFraming framing;
    std::chrono::steady_clock::time_point arrived;  // when the head was complete
};

struct Response {
    std::string request_id;  // a fresh UUID, in the answer and the log line
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool close = false;  // end the connection after this answer
    // For the log line.
    std::string outcome = "ok";  // "ok" or the error code
    std::int64_t audio_ms = -1;  // -1: no recording
};

enum class BodyStatus {
    Complete,
    TooLarge,  // it passes the limit; nothing more is read
    Refused,   // may_hold said no
    Broken,    // malformed chunked coding, timeout, or the client hung up
    Stopping,  // the service's grace time ended while it was arriving
};

class BodyReader {
public:
    virtual ~BodyReader() = default;
    // Reads the whole body into *out, at most limit bytes. Before it holds
    // more bytes than so far it asks may_hold(total bytes it will hold); it
    // asks as the body arrives, not once for all it announces.
    virtual BodyStatus read_all(std::string* out, std::size_t limit,
                                const std::function<bool(std::size_t)>& may_hold) = 0;
};

using RequestHandler = std::function<void(const Request&, BodyReader&, Response&)>;

// The service's JSON error answer: {"request_id", "error": {"code", "message"}}.
void set_error_answer(Response& res, int status, const std::string& code, const std::string& message);

}  // namespace dictra_local
