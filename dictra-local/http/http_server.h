// The HTTPS/1.1 server under dictra-local: one listening socket (never
// shared with another process), one event-loop thread (epoll) that does all
// of every connection's reading and writing, and a bounded pool of threads
// that handle requests whose body is in. Nothing a client controls gets a
// thread of its own: an idle, slow or half-open connection costs its socket,
// its TLS state and the bytes it has sent, never a thread.
//
// Limits and deadlines (all from HttpServerOptions):
//  - a complete request head (TLS handshake included) within the head
//    timeout of the connection's start or of its previous answer, else it
//    is closed; request line and header fields are bounded (http_head.h);
//  - a body at the minimum body rate, averaged over each rate window, else
//    408; no byte of it for the I/O timeout: 400;
//  - an answer taken at the minimum send rate, else the connection is
//    closed; media files are read from disk a piece at a time as the client
//    takes them;
//  - a refusal sent before the body was read ends in a lingering close;
//  - at the connection cap, a new connection displaces the open one that
//    has made the least progress (HttpConnection::displace_rank); while every
//    open one is making progress or was answered a moment ago, none is
//    accepted: new clients wait in the listen backlog.
// stop() closes the listener and gives heads on their way half a second;
// requests whose head has arrived are still answered, then run() returns.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_message.h"
#include "server_options.h"
#include "tls_stream.h"

namespace dictra_local {

// What the server counts as it serves (for metrics); read from any thread.
struct ServerStats {
    Traffic traffic;
    std::atomic<std::size_t> connections{0};  // open now
    std::atomic<std::uint64_t> displaced{0};  // closed at the connection cap for a new one
};

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class HttpServer {
public:
    // handler must outlive the server.
    HttpServer(HttpServerOptions options, RequestHandler& handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Loads the certificate and binds the listening socket; connections
    // queue in the kernel from then on. False with *error set on failure.
    bool listen(const std::string& cert_file, const std::string& key_file, std::string* error);
    int port() const { return port_; }
    const ServerStats& stats() const { return stats_; }

    // Before run(): on_readable runs on the loop's thread whenever fd is
    // readable (a signalfd, say); it must not block.
    void watch(int fd, std::function<void()> on_readable) { watched_.emplace_back(fd, std::move(on_readable)); }

    // Serves until stop(); returns once every connection has ended. False,
    // with *error set, when the event loop cannot be set up.
    bool run(std::string* error);
    // Safe from any thread, more than once. Bodies still arriving get until
    // body_deadline.
    void stop(std::chrono::steady_clock::time_point body_deadline);

private:
    struct Loop;
    const HttpServerOptions options_;
    RequestHandler& handler_;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;  // eventfd: stop() was called, or a pool thread finished a request
    int port_ = -1;
    std::atomic<bool> stop_called_{false};
    std::atomic<bool> stopping_{false};  // set once body_deadline_ holds stop()'s deadline
    std::atomic<std::chrono::steady_clock::rep> body_deadline_{0};
    ServerStats stats_;
    std::vector<std::pair<int, std::function<void()>>> watched_;
};

}  // namespace dictra_local
