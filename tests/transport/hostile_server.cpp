// The misbehaving HTTPS server: one thread accepts, one thread per
// connection serves. Sockets wait at most 50 ms at a time so that every
// thread sees the stop flag promptly.
#include "hostile_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "test_server.h"

namespace ombrel_test {

namespace {

constexpr int kWaitMs = 50;

struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

void set_io_timeouts(int fd) {
    timeval tv{0, kWaitMs * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::string to_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

struct HostileServer::Tls {
    SSL_CTX* ctx = nullptr;
    ~Tls() {
        if (ctx != nullptr) SSL_CTX_free(ctx);
    }
};

std::string hostile_ca_bundle() { return pki_file("ca.pem").string(); }

HostileServer::HostileServer(HostileOptions options) : options_(std::move(options)), tls_(std::make_unique<Tls>()) {
    // A client that hangs up mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (options_.replies.empty()) options_.replies.push_back(Reply{});
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr || SSL_CTX_use_certificate_chain_file(tls_->ctx, pki_file("server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, pki_file("server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
        error_ = "cannot load the test PKI's server certificate from " + pki_dir().string();
        return;
    }
    if (options_.tls_1_1_at_most) {
        SSL_CTX_set_security_level(tls_->ctx, 0);
        SSL_CTX_set_min_proto_version(tls_->ctx, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(tls_->ctx, TLS1_1_VERSION);
    }
    const int family = options_.ipv6 ? AF_INET6 : AF_INET;
    listener_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) {
        error_ = "socket: " + std::string(std::strerror(errno));
        return;
    }
    int rc = -1;
    if (options_.ipv6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        rc = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    const int backlog = options_.stall == Stall::Connect ? 0 : 64;
    if (rc != 0 || ::listen(listener_, backlog) != 0) {
        error_ = "bind/listen: " + std::string(std::strerror(errno));
        return;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len);
    const int port = options_.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    if (options_.stall == Stall::Connect) {
        // Fill the listen queue that is never drained: later SYNs are dropped.
        for (int i = 0; i < 4; ++i) {
            const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            ::connect(fd, reinterpret_cast<sockaddr*>(&bound), len);
            backlog_fillers_.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        port_ = port;
        return;
    }
    port_ = port;
    acceptor_ = std::thread([this] { accept_loop(); });
}

HostileServer::~HostileServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
    for (int fd : backlog_fillers_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
}

std::string HostileServer::host() const {
    const std::string port = std::to_string(port_);
    if (options_.host_by_name) return "localhost:" + port;
    return (options_.ipv6 ? "[::1]:" : "127.0.0.1:") + port;
}

std::vector<std::string> HostileServer::heads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heads_;
}

std::vector<std::string> HostileServer::bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bodies_;
}

bool HostileServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void HostileServer::accept_loop() {
    while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, kWaitMs) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        const int index = connections_++;
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.emplace_back([this, fd, index] {
            serve(fd, index);
            ::close(fd);
        });
    }
}

namespace {

// TLS reads and writes that give up when the server stops or the peer goes.
class Channel {
public:
    Channel(SSL* ssl, const std::atomic<bool>& stop) : ssl_(ssl), stop_(stop) {}

    // Up to n bytes; 0 at the end (peer closed, failure or stop).
    int read(char* out, int n) {
        for (;;) {
            if (stop_) return 0;
            const int got = SSL_read(ssl_, out, n);
            if (got > 0) return got;
            const int e = SSL_get_error(ssl_, got);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ERR_clear_error();
                continue;
            }
            return 0;
        }
    }
    bool write(const std::string& data) {
        std::size_t off = 0;
        while (off < data.size()) {
            if (stop_) return false;
            const int put = SSL_write(ssl_, data.data() + off, static_cast<int>(data.size() - off));
            if (put > 0) {
                off += static_cast<std::size_t>(put);
                continue;
            }
            const int e = SSL_get_error(ssl_, put);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) continue;
            if (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                ERR_clear_error();
                continue;
            }
            return false;
        }
        return true;
    }
    // Reads and drops everything until the peer goes or the server stops.
    void drain() {
        char buf[16384];
        while (read(buf, sizeof buf) > 0) {
        }
    }

private:
    SSL* ssl_;
    const std::atomic<bool>& stop_;
};

// Waits on a raw socket, reading and dropping, until the peer goes or stop.
void drain_raw(int fd, const std::atomic<bool>& stop) {
    char buf[4096];
    while (!stop) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got == 0) return;
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

std::string status_line(int status) { return "HTTP/1.1 " + std::to_string(status) + " Scripted\r\n"; }

std::string extra_headers(const Reply& r) {
    std::string out;
    for (const std::string& h : r.headers) out += h + "\r\n";
    return out;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

void HostileServer::serve(int fd, int index) {
    set_io_timeouts(fd);
    const Stall stall = index < options_.stalled_connections ? options_.stall : Stall::None;
    if (stall == Stall::TlsHello) {
        drain_raw(fd, stop_);
        return;
    }
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_->ctx));
    if (!ssl) return;
    SSL_set_fd(ssl.get(), fd);
    for (;;) {
        if (stop_) return;
        const int rc = SSL_accept(ssl.get());
        if (rc == 1) break;
        const int e = SSL_get_error(ssl.get(), rc);
        const bool again = e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ||
                           (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
        ERR_clear_error();
        if (!again) return;
    }
    Channel ch(ssl.get(), stop_);
    std::string buffer;
    char chunk[16384];
    for (;;) {
        // The head.
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            const int got = ch.read(chunk, sizeof chunk);
            if (got <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(got));
        }
        const std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::size_t length = 0;
        bool expect_continue = false;
        std::istringstream lines(head);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const std::string lower = to_lower(line);
            if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
            if (lower == "expect: 100-continue") expect_continue = true;
        }
        if (expect_continue && !ch.write("HTTP/1.1 100 Continue\r\n\r\n")) return;
        // The body.
        std::size_t since_pause = 0;
        while (buffer.size() < length) {
            if (stall == Stall::MidUpload && buffer.size() >= 64 * 1024) {
                while (!stop_) sleep_ms(kWaitMs);
                return;
            }
            const int got = ch.read(chunk, sizeof chunk);
            if (got <= 0) return;
            buffer.append(chunk, static_cast<std::size_t>(got));
            since_pause += static_cast<std::size_t>(got);
            if (options_.read_pause_ms > 0 && since_pause >= 16384) {
                since_pause = 0;
                sleep_ms(options_.read_pause_ms);
            }
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            heads_.push_back(head);
            bodies_.push_back(buffer.substr(0, length));
        }
        buffer.erase(0, length);
        const int n = requests_++;
        const Reply& r =
            options_.replies[std::min<std::size_t>(static_cast<std::size_t>(n), options_.replies.size() - 1)];
        switch (r.shape) {
            case Shape::Length:
                if (!ch.write(status_line(r.status) + "Content-Length: " + std::to_string(r.body.size()) + "\r\n" +
                              extra_headers(r) + "\r\n" + r.body))
                    return;
                break;
            case Shape::Chunked: {
                std::string out = status_line(r.status) + "Transfer-Encoding: chunked\r\n" + extra_headers(r) + "\r\n";
                for (std::size_t off = 0; off < r.body.size(); off += 1000) {
                    const std::string piece = r.body.substr(off, 1000);
                    char size[32];
                    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                    out += size + piece + "\r\n";
                }
                out += "0\r\n\r\n";
                if (!ch.write(out)) return;
                break;
            }
            case Shape::Endless: {
                if (!ch.write(status_line(r.status) + "Transfer-Encoding: chunked\r\n" + extra_headers(r) + "\r\n"))
                    return;
                const std::string piece = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
                while (ch.write(piece)) {
                }
                return;
            }
            case Shape::Trickle: {
                if (!ch.write(status_line(r.status) + "Content-Length: " + std::to_string(r.body.size()) + "\r\n" +
                              extra_headers(r) + "\r\n"))
                    return;
                for (char c : r.body) {
                    if (!ch.write(std::string(1, c))) return;
                    for (int i = 0; i < 4 && !stop_; ++i) sleep_ms(kWaitMs);
                }
                break;
            }
            case Shape::EndlessLine: {
                if (!ch.write(r.body)) return;
                const std::string piece(0x10000, 'x');
                while (ch.write(piece)) {
                }
                return;
            }
            case Shape::EndlessHeaders: {
                if (!ch.write(status_line(r.status))) return;
                std::string lines;
                for (int i = 0; i < 1024; ++i) lines += "X-Filler: " + std::string(50, 'x') + "\r\n";
                while (ch.write(lines)) {
                }
                return;
            }
            case Shape::ResetInHead: {
                if (!ch.write(r.body)) return;
                // Closed with linger 0: a reset, which the client reads
                // after the bytes already sent.
                const linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                return;
            }
            case Shape::Nothing:
                return;
            case Shape::Never:
                ch.drain();
                return;
        }
    }
}

long long peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

}  // namespace ombrel_test
