// What a request handler sees of one HTTP exchange and what it answers.
//
// The server reads every byte itself (one event loop, http_server.h). When a
// request's head has arrived it asks the handler, on the loop's thread and
// without blocking, what to do: answer at once (a refusal, a media file sent
// from disk), or read the body for an HttpExchange, whose finish() runs on
// one of a bounded pool of threads with the whole body. A body left unread
// ends the connection after the answer.
#pragma once

#include <unistd.h>

#include <any>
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
    // Kept until the answer is sent: what the answer is counted in (the
    // handler's share of its memory, say).
    std::shared_ptr<void> held;
    // The handler's own notes on the request (for its log line, say): the
    // server never reads them, carries them with the answer to
    // on_answered, and keeps them when on_handler_failed replaces the answer.
    std::any note;
};

// Why a body could not be read whole.
enum class BodyStatus {
    TooLarge,  // it passes the exchange's limit; nothing more is read
    Refused,   // may_hold said no
    Broken,    // malformed chunked coding, no byte for the I/O timeout, or the client hung up
    TooSlow,   // it arrived slower than the minimum body rate
    Stopping,  // stop()'s body deadline passed while it was arriving
};

// One request whose body the server reads before it is handled.
class HttpExchange {
public:
    virtual ~HttpExchange() = default;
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
    // On the loop's thread, without blocking: an HttpExchange to read the
    // body for, or null with res filled in (sent at once).
    virtual std::unique_ptr<HttpExchange> on_head(const Request& req, Response& res) = 0;
    // The answers the server gives before any handler sees the request, in
    // the handler's words. A head or body framing it refuses (400, 414,
    // 431, 501, 505, with a sentence saying why): on the loop's thread,
    // without blocking; req has nothing of the head when it could not be
    // read at all.
    virtual void on_bad_request(const Request& req, int status, const std::string& why, Response& res) = 0;
    // on_head or an exchange's finish() threw: res has been emptied but for
    // its note, and gets a 500. On the thread that threw.
    virtual void on_handler_failed(Response& res) = 0;
    // On the loop's thread, once for every answer (sent, cut off, or
    // abandoned by its client), without blocking: where the handler logs
    // and counts it.
    virtual void on_answered(const Request& req, const Response& res, std::chrono::steady_clock::duration took) {
        (void)req;
        (void)res;
        (void)took;
    }
};

}  // namespace dictra_local
