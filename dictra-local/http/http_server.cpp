#include "http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "http_connection.h"

namespace dictra_local {

namespace {

std::string openssl_reason() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "unknown reason";
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

std::unique_ptr<SSL_CTX, SslCtxFree> make_tls_context(const std::string& cert, const std::string& key,
                                                      std::string* error) {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        *error = "cannot create a TLS context: " + openssl_reason();
        return nullptr;
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // No resumption and no renegotiation: nothing a client can make the
    // service remember or redo.
    SSL_CTX_set_num_tickets(ctx.get(), 0);
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
    // Idle connections give their buffers back; writes may be partial.
    SSL_CTX_set_mode(ctx.get(),
                     SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
        *error = "cannot load the certificate " + cert + ": " + openssl_reason();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
        *error = "cannot load the private key " + key + ": " + openssl_reason();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx.get()) != 1) {
        *error = "the private key " + key + " does not belong to the certificate " + cert;
        return nullptr;
    }
    return ctx;
}

std::string address_text(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options, RequestHandler handler)
    : options_(std::move(options)), handler_(std::move(handler)) {}

HttpServer::~HttpServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool HttpServer::listen(std::string* error) {
    ctx_ = make_tls_context(options_.cert_file, options_.key_file, error);
    if (!ctx_) return false;
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        *error = std::string("cannot create an eventfd: ") + std::strerror(errno);
        return false;
    }
    const std::string where = address_text(options_.host, options_.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(options_.host.c_str(), std::to_string(options_.port).c_str(), &hints, &found);
    if (rc != 0) {
        *error = "cannot listen on " + where + ": " + ::gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    std::string why = "no address";
    for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            why = std::strerror(errno);
            continue;
        }
        // SO_REUSEADDR only lets the port be taken again while old
        // connections linger in TIME_WAIT; a second listener on the same
        // address is still refused (that would need SO_REUSEPORT, which the
        // service never sets).
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            why = errno == EADDRINUSE ? std::string("the address is in use (is another service listening there?)")
                                      : std::string(std::strerror(errno));
            ::close(fd);
            continue;
        }
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                  : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        listen_fd_ = fd;
        return true;
    }
    *error = "cannot listen on " + where + ": " + why;
    return false;
}

void HttpServer::stop(std::chrono::steady_clock::time_point body_deadline) {
    if (stopping_.exchange(true)) return;
    body_deadline_.store(body_deadline.time_since_epoch().count());
    const std::uint64_t one = 1;
    if (stop_fd_ >= 0 && ::write(stop_fd_, &one, sizeof one) < 0) {
        // The counter cannot overflow from one write; nothing to do.
    }
}

void HttpServer::run() {
    if (listen_fd_ < 0) return;
    ConnectionContext cx;
    cx.ctx = ctx_.get();
    cx.handler = &handler_;
    cx.head_timeout = options_.head_timeout;
    cx.io_timeout = options_.io_timeout;
    cx.stop_fd = stop_fd_;
    cx.stopping = &stopping_;
    cx.body_deadline = &body_deadline_;
    Tally& tally = *tally_;
    while (!stopping_.load()) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;  // EINTR
        if (fds[1].revents & POLLIN) break;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: back off instead of spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                pollfd stop = {stop_fd_, POLLIN, 0};
                ::poll(&stop, 1, 50);
            }
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(tally.mutex);
            if (tally.open >= options_.max_connections) {
                ::close(fd);
                continue;
            }
            ++tally.open;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        try {
            // cx lives until every connection has ended (run() waits below).
            std::thread([&cx, fd, shared = tally_] {
                serve_connection(cx, fd);
                std::lock_guard<std::mutex> lock(shared->mutex);
                --shared->open;
                shared->all_closed.notify_all();
            }).detach();
        } catch (const std::exception&) {
            ::close(fd);
            std::lock_guard<std::mutex> lock(tally.mutex);
            --tally.open;
        }
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::unique_lock<std::mutex> lock(tally.mutex);
    tally.all_closed.wait(lock, [&tally] { return tally.open == 0; });
}

}  // namespace dictra_local
