// The HTTPS/1.1 server under dictra-local: one listening socket (never
// shared with another process), a thread per connection up to a cap, and
// deadlines on everything a client controls:
//  - a connection must deliver a complete request head (TLS handshake
//    included) within the head timeout of its start or of its previous
//    answer, else it is closed;
//  - request line and header fields are bounded (http_head.h) and refused
//    with 414 / 431 as soon as they pass their bound;
//  - every read of a body and every write waits at most the I/O timeout.
// Connections over the cap are closed at once. stop() closes the listener
// and, after half a second for requests already on their way, every
// connection that is between requests; requests whose head has arrived are
// still answered, then run() returns.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "http_message.h"

namespace dictra_local {

struct HttpServerOptions {
    std::string host = "127.0.0.1";  // numeric address or a name
    int port = 0;                    // 0: any free port
    std::string cert_file;           // PEM, the chain to send
    std::string key_file;            // PEM
    std::size_t max_connections = 256;
    std::chrono::milliseconds head_timeout{10000};
    std::chrono::milliseconds io_timeout{30000};
};

struct SslCtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, RequestHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Loads the certificate and binds the listening socket; connections
    // queue in the kernel from then on. False with *error set on failure.
    bool listen(std::string* error);
    int port() const { return port_; }

    // Accepts and serves until stop(); returns once every connection has
    // ended.
    void run();
    // Safe from any thread, more than once. Bodies still arriving get until
    // body_deadline.
    void stop(std::chrono::steady_clock::time_point body_deadline);
    bool stopping() const { return stopping_.load(); }

private:
    HttpServerOptions options_;
    RequestHandler handler_;
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;  // eventfd, readable once stop() was called
    int port_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::chrono::steady_clock::rep> body_deadline_{0};
    // Shared with the connection threads, which are detached: the last of
    // them may still be unlocking it when run() returns.
    struct Tally {
        std::mutex mutex;
        std::condition_variable all_closed;
        std::size_t open = 0;
    };
    std::shared_ptr<Tally> tally_ = std::make_shared<Tally>();
};

}  // namespace dictra_local
