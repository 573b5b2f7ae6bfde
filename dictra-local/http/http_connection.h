// One client connection of the HTTPS server, as a state machine the event
// loop drives (http_server.h): TLS handshake, request head, body, handling
// on a pool thread, answer, and either the next request or the close, with
// a lingering close after a refusal sent before the body was read. Every
// phase has its deadline; bodies and answers a minimum rate.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "body_decoder.h"
#include "http_message.h"
#include "server_options.h"
#include "tls_stream.h"

namespace dictra_local {

class HttpConnection;

// What every connection shares with its server. Read on the loop's thread only.
struct HttpConnectionContext {
    SSL_CTX* ctx = nullptr;
    const HttpServerOptions* options = nullptr;
    RequestHandler* handler = nullptr;
    Traffic* traffic = nullptr;  // every connection's bytes are counted here
    bool stopping = false;
    Clock::time_point grace_end;               // bodies still arriving then are refused
    std::function<void(HttpConnection*)> run;  // hands the connection to a pool thread for handle()
};

class HttpConnection {
public:
    enum class Phase { Handshake, Head, Body, Handling, Answer, Linger, Closed };

    // Takes over the accepted socket fd.
    HttpConnection(HttpConnectionContext& cx, int fd, std::uint64_t id);
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    std::uint64_t id() const { return id_; }
    std::size_t body_size() const { return body_.size(); }  // of the request being read or handled
    int fd() const { return stream_.fd(); }
    bool closed() const { return phase_ == Phase::Closed; }
    // The epoll events it waits for; 0 while a pool thread has it, or closed.
    std::uint32_t events() const;

    // On the loop's thread:
    void start();                         // begins the handshake
    void on_ready();                      // the socket is ready for what events() asked
    void on_tick(Clock::time_point now);  // deadlines and rates
    void on_stop();                       // the server stops: a head on its way gets a moment
    void on_handled();                    // handle() has returned
    void drop();                          // closed at once (displaced)
    // After on_ready() or on_tick(): it stopped reading to give others their
    // turn while TLS still holds bytes for it (so the socket will not say
    // it is readable): run on_ready() again in the loop's next turn.
    bool wants_another_turn() const { return yielded_ && stream_.pending(); }

    // On a pool thread: the request with its whole body.
    void handle();

    // At the connection cap a new connection displaces the open one that
    // has made the least progress: the lowest rank, then the one longest in
    // its phase. 1: a handshake, a head or an idle keep-alive connection a
    // second old, with nothing unread on its socket; a body below its
    // minimum rate over a second or more; an answer the client took nothing
    // of for a second or below its minimum rate. 2: a lingering close a
    // second old, whose client may not have read its refusal yet. -1: it
    // may not be displaced (a request is being handled, its body or answer
    // moves at the minimum rate, or it was answered or opened a moment ago).
    int displace_rank(Clock::time_point now) const;
    Clock::time_point phase_start() const { return phase_start_; }

private:
    void enter(Phase phase);
    void bad_request(int status, const std::string& why);
    void failed_while_handling();
    void advance();
    bool step_handshake();
    bool step_head();
    bool step_body();
    bool step_answer();
    bool step_linger();
    void begin_request(HeadParse parsed);
    void begin_body();
    void refuse_body(BodyStatus why);
    void answer(bool body_read);
    bool next_piece();
    void finish_answer();
    void log_once();
    void close_now();
    void abort();
    // Writes out_ from out_pos_; false when it must wait (or failed: closed).
    bool flush();
    std::uint32_t want_of(TlsIo io) const;
    bool client_has_sent() const;  // bytes wait on the socket, unread

    HttpConnectionContext& cx_;
    TlsStream stream_;
    const std::uint64_t id_;
    Phase phase_ = Phase::Handshake;
    Clock::time_point phase_start_;
    Clock::time_point deadline_;
    TlsIo wait_ = TlsIo::WantRead;  // what the last call that could not go on needs

    std::string in_;  // received and not yet taken: a head, body bytes, the next request
    HeadScanner scanner_;
    Request req_;
    Response res_;
    std::unique_ptr<HttpExchange> exchange_;
    BodyDecoder decoder_;
    std::string body_;
    bool expect_continue_ = false;

    // Progress, for the minimum rates and displacement.
    std::uint64_t moved_ = 0;  // body bytes received, or answer bytes sent, in this phase
    Clock::time_point window_start_;
    std::uint64_t window_bytes_ = 0;
    Clock::time_point last_progress_;  // of an answer: when the client last took a byte

    std::string out_;  // bytes to send; out_pos_ of them are sent
    std::size_t out_pos_ = 0;
    std::uint64_t file_left_ = 0;
    std::uint64_t file_offset_ = 0;
    bool keep_ = false;          // the connection carries another request after the answer
    bool linger_after_ = false;  // the client may still be sending
    bool head_only_ = false;
    bool logged_ = false;  // the answer's log line is out
    std::uint64_t linger_left_ = 0;
    bool yielded_ = false;  // the last step stopped at kTurnBytes, not for want of bytes
};

}  // namespace dictra_local
