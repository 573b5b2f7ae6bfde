// What a request handler sees of one HTTP exchange and what it answers.
//
// The server reads every byte itself (one event loop, http_server.h). When a
// request's head has arrived it asks the handler, on the loop's thread and
// without blocking, what to do: answer at once (a refusal, a media file sent
// from disk), or read the body for an Exchange, whose finish() then runs on
// one of a bounded pool of threads with the whole body. A body left unread
// ends the connection after the answer.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_head.h"
#include "ombrel_files/unique_fd.h"

namespace dictra_local {

using ombrel_dictra::files::UniqueFd;

// Whether the client still waits for the answer, for a handler that works
// long on a request (on a pool thread; the loop leaves the socket alone
// meanwhile). Gone: the client closed or reset its connection, or shut down
// its sending side, as a client that gives up does.
class ClientLink {
public:
    ClientLink() = default;
    explicit ClientLink(int fd) : fd_(fd) {}
    bool gone() const;

private:
    int fd_ = -1;
};

struct Request {
    RequestHead head;
    ClientLink client;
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
    // The client left while the request was handled: nothing is sent, the
    // answer is logged and the connection closed.
    bool client_gone = false;
    // Sent in place of body when open: this many bytes of the file, read
    // from disk a piece at a time as the client takes them.
    UniqueFd file;
    std::uint64_t file_size = 0;
    // Kept until the answer is sent: what the answer is counted in (its
    // share of the memory budget).
    std::shared_ptr<void> held;
    // For the log line.
    std::string outcome = "ok";  // "ok" or the error code
    std::int64_t audio_ms = -1;  // -1: no recording
};

// Why a body could not be read whole.
enum class BodyStatus {
    TooLarge,  // it passes the exchange's limit; nothing more is read
    Refused,   // may_hold said no
    Broken,    // malformed chunked coding, no byte for the I/O timeout, or the client hung up
    TooSlow,   // it arrived slower than the minimum body rate
    Stopping,  // the service's grace time ended while it was arriving
};

// One request whose body the server reads before it is handled.
class Exchange {
public:
    virtual ~Exchange() = default;
    // Largest body accepted, in bytes.
    virtual std::size_t body_limit() const = 0;
    // Before the server holds more of the body than so far: bytes is all it
    // will hold. False refuses the request. On the loop's thread.
    virtual bool may_hold(std::size_t bytes) = 0;
    // The answer when the body could not be read whole. On the loop's
    // thread: it must not block.
    virtual void refuse(BodyStatus why, Response& res) = 0;
    // The answer to the whole request. On a pool thread; it may block.
    virtual void finish(const Request& req, std::string body, Response& res) = 0;
};

class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    // On the loop's thread, without blocking: an Exchange to read the body
    // for, or null with res filled in (sent at once).
    virtual std::unique_ptr<Exchange> on_head(const Request& req, Response& res) = 0;
    // On the loop's thread, once for every answer logged (sent, cut off, or
    // abandoned by its client), without blocking.
    virtual void on_answered(const Request& req, const Response& res, std::chrono::steady_clock::duration took) {
        (void)req;
        (void)res;
        (void)took;
    }
};

// The service's JSON error answer: {"request_id", "error": {"code", "message"}}.
void set_error_answer(Response& res, int status, const std::string& code, const std::string& message);

}  // namespace dictra_local
