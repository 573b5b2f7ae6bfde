#include "http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http_connection.h"
#include "tls_stream.h"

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
    // On TLS 1.2, forward-secret AEAD suites only, AES-GCM first, and the
    // service's order wins over the client's. (TLS 1.3's suites are all of
    // that kind and keep OpenSSL's order.)
    if (SSL_CTX_set_cipher_list(ctx.get(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
        *error = "cannot set the TLS cipher suites: " + openssl_reason();
        return nullptr;
    }
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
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

constexpr int kSendBuffer = 256 * 1024;

std::string address_text(const std::string& host, int port) {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace

HttpServer::HttpServer(HttpServerOptions options, RequestHandler& handler)
    : options_(std::move(options)), handler_(handler) {}

HttpServer::~HttpServer() {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool HttpServer::listen(const std::string& cert_file, const std::string& key_file, std::string* error) {
    ctx_ = make_tls_context(cert_file, key_file, error);
    if (!ctx_) return false;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
        *error = std::string("cannot create an eventfd: ") + std::strerror(errno);
        return false;
    }
    const std::string where = address_text(options_.listen_host, options_.listen_port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* found = nullptr;
    const int rc =
        ::getaddrinfo(options_.listen_host.c_str(), std::to_string(options_.listen_port).c_str(), &hints, &found);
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
        // Clients that find the cap full wait in the backlog: up to as many
        // again as the cap, beyond which the kernel holds back their
        // handshakes (the client retries).
        const int backlog = static_cast<int>(
            std::clamp<std::size_t>(options_.max_connections, 128, static_cast<std::size_t>(SOMAXCONN)));
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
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
    if (stop_called_.exchange(true)) return;
    // The deadline before the flag: the loop reads it once it sees the flag.
    body_deadline_.store(body_deadline.time_since_epoch().count());
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0 && ::write(wake_fd_, &one, sizeof one) < 0) {
        // The counter cannot overflow from one write; nothing to do.
    }
}

// The loop's own state, for one run().
struct HttpServer::Loop {
    explicit Loop(HttpServer& server) : s(server) {}
    ~Loop() {
        stop_pool();
        if (epoll_fd >= 0) ::close(epoll_fd);
    }

    HttpServer& s;
    HttpConnectionContext cx;
    int epoll_fd = -1;
    std::uint64_t next_id = 3;  // 1 and 2 tag the listener and the server's eventfd
    static constexpr std::uint64_t kListenTag = 1;
    static constexpr std::uint64_t kEventTag = 2;
    static constexpr std::uint64_t kWatchedBit = std::uint64_t{1} << 63;  // | index into watched_
    std::unordered_map<std::uint64_t, std::unique_ptr<HttpConnection>> connections;
    std::unordered_map<std::uint64_t, std::uint32_t> registered;  // what epoll watches for each
    bool listening = false;
    Clock::time_point accept_paused_until;
    std::vector<std::uint64_t> another_turn;  // connections to run again in the next turn

    // The handler pool.
    std::mutex mutex;
    std::condition_variable work_ready;
    std::deque<HttpConnection*> work;
    std::vector<std::uint64_t> finished;
    bool pool_stopping = false;
    std::vector<std::thread> pool;

    bool open(std::string* error) {
        epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_fd < 0) {
            *error = std::string("cannot set up the event loop: ") + std::strerror(errno);
            return false;
        }
        listening = watch(s.wake_fd_, kEventTag, EPOLLIN) && watch(s.listen_fd_, kListenTag, EPOLLIN);
        if (!listening) *error = std::string("cannot watch the listening socket: ") + std::strerror(errno);
        for (std::size_t i = 0; listening && i < s.watched_.size(); ++i) {
            if (!watch(s.watched_[i].first, kWatchedBit | i, EPOLLIN)) {
                *error = std::string("cannot watch a descriptor: ") + std::strerror(errno);
                return false;
            }
        }
        return listening;
    }

    bool watch(int fd, std::uint64_t tag, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    void start_pool(std::size_t threads) {
        for (std::size_t i = 0; i < threads; ++i) pool.emplace_back([this] { pool_thread(); });
    }

    void stop_pool() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            pool_stopping = true;
        }
        work_ready.notify_all();
        for (auto& t : pool) t.join();
        pool.clear();
    }

    void pool_thread() {
        for (;;) {
            HttpConnection* c = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work_ready.wait(lock, [this] { return pool_stopping || !work.empty(); });
                if (work.empty()) return;
                c = work.front();
                work.pop_front();
            }
            c->handle();
            {
                std::lock_guard<std::mutex> lock(mutex);
                finished.push_back(c->id());
            }
            const std::uint64_t one = 1;
            if (::write(s.wake_fd_, &one, sizeof one) < 0) {
                // The counter cannot overflow from these writes.
            }
        }
    }

    // Smaller bodies first: a short request waits for a free thread, not
    // behind large bodies whose verification alone takes a while.
    void submit(HttpConnection* c) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto later =
                std::upper_bound(work.begin(), work.end(), c->body_size(),
                                 [](std::size_t size, const HttpConnection* w) { return size < w->body_size(); });
            work.insert(later, c);
        }
        work_ready.notify_one();
    }

    // Runs one of the connection's steps; a failure inside it (out of
    // memory) ends that connection, not the service.
    template <typename Step>
    void guarded(HttpConnection& c, Step step) {
        try {
            step();
        } catch (const std::exception&) {
            c.drop();
        }
        reconcile(c);
    }

    // guarded() for the connection of this id, when it is still open (an
    // event or a finished handler may name one closed since).
    template <typename Step>
    void guarded_if_open(std::uint64_t id, Step step) {
        auto it = connections.find(id);
        if (it == connections.end()) return;
        HttpConnection& c = *it->second;
        guarded(c, [&c, &step] { step(c); });
    }

    // Brings epoll in line with what the connection waits for; forgets it once closed.
    void reconcile(HttpConnection& c) {
        const std::uint64_t id = c.id();
        const std::uint32_t want = c.closed() ? 0 : c.events();
        auto it = registered.find(id);
        const std::uint32_t have = it == registered.end() ? 0 : it->second;
        if (want != have) {
            epoll_event ev{};
            ev.events = want;
            ev.data.u64 = id;
            if (have == 0) {
                ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, c.fd(), &ev);
                registered[id] = want;
            } else if (want == 0) {
                ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, c.fd(), &ev);
                registered.erase(it);
            } else {
                ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, c.fd(), &ev);
                it->second = want;
            }
        }
        if (c.wants_another_turn()) another_turn.push_back(id);
        if (c.closed()) {
            connections.erase(id);
            if (!listening) resume_listening(Clock::now(), false);
        }
    }

    // The open connection that has made the least progress, or null when
    // every one is busy with a request.
    HttpConnection* least_progress(Clock::time_point now) {
        HttpConnection* victim = nullptr;
        int victim_rank = 0;
        for (auto& [id, c] : connections) {
            const int rank = c->displace_rank(now);
            if (rank < 0) continue;
            if (!victim || rank < victim_rank || (rank == victim_rank && c->phase_start() < victim->phase_start())) {
                victim = c.get();
                victim_rank = rank;
            }
        }
        return victim;
    }

    // At the cap, a new connection is accepted only when it can displace
    // one that makes no progress; while none can, the listener is left
    // alone and new clients wait in the listen backlog until a connection
    // ends or falls idle. (Accepting them to displace connections answered
    // a moment ago had reconnecting clients displace each other: a 1.2 x
    // overload served 5% of the requests, 2 x none.)
    void accept_some() {
        const Clock::time_point now = Clock::now();
        for (int i = 0; i < 64; ++i) {
            HttpConnection* victim = nullptr;
            if (connections.size() >= s.options_.max_connections) {
                victim = least_progress(now);
                if (!victim) return stop_listening();
            }
            const int fd = ::accept4(s.listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                // Out of descriptors or memory: stop accepting for a moment
                // instead of spinning.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting(now);
                return;
            }
            if (victim) {
                victim->drop();
                reconcile(*victim);
                s.stats_.displaced.fetch_add(1, std::memory_order_relaxed);
            }
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // A fixed send buffer: a client that stops reading holds this
            // much of the kernel's memory, not the megabytes autotuning
            // would give it, and falls below the minimum send rate at once.
            const int send_buffer = kSendBuffer;
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
            const std::uint64_t id = next_id++;
            HttpConnection* made = nullptr;
            try {
                auto c = std::make_unique<HttpConnection>(cx, fd, id);
                made = c.get();
                connections.emplace(id, std::move(c));
            } catch (const std::exception&) {
                if (!made) ::close(fd);
                continue;
            }
            HttpConnection& ref = *made;
            guarded(ref, [&ref] { ref.start(); });
        }
    }

    void stop_listening() {
        if (!listening) return;
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.listen_fd_, nullptr);
        listening = false;
    }

    void pause_accepting(Clock::time_point now) {
        stop_listening();
        accept_paused_until = now + std::chrono::milliseconds(50);
    }

    // Watches the listener again when a new connection may be taken: below
    // the cap, or (checked each tick) with a connection it may displace.
    void resume_listening(Clock::time_point now, bool look_for_victims) {
        if (listening || cx.stopping || now < accept_paused_until) return;
        if (connections.size() >= s.options_.max_connections && (!look_for_victims || !least_progress(now))) return;
        listening = watch(s.listen_fd_, kListenTag, EPOLLIN);
    }

    void begin_stop() {
        cx.stopping = true;
        cx.grace_end = Clock::time_point(Clock::duration(s.body_deadline_.load()));
        if (listening) ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.listen_fd_, nullptr);
        listening = false;
        ::close(s.listen_fd_);
        s.listen_fd_ = -1;
        for (auto& [id, c] : connections) c->on_stop();
    }

    void take_finished() {
        std::uint64_t count = 0;
        if (::read(s.wake_fd_, &count, sizeof count) < 0) {
            // Nothing was pending; the list below says what finished.
        }
        std::vector<std::uint64_t> done;
        {
            std::lock_guard<std::mutex> lock(mutex);
            done.swap(finished);
        }
        for (const std::uint64_t id : done) guarded_if_open(id, [](HttpConnection& c) { c.on_handled(); });
    }

    void tick(Clock::time_point now) {
        resume_listening(now, true);
        std::vector<HttpConnection*> all;
        all.reserve(connections.size());
        for (auto& [id, c] : connections) all.push_back(c.get());
        for (HttpConnection* c : all) guarded(*c, [c, now] { c->on_tick(now); });
    }

    void serve() {
        constexpr auto kTick = std::chrono::milliseconds(100);
        Clock::time_point next_tick = Clock::now() + kTick;
        epoll_event events[256];
        for (;;) {
            if (cx.stopping && connections.empty()) return;
            const auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now()).count() + 1;
            const int n = ::epoll_wait(epoll_fd, events, 256,
                                       another_turn.empty() ? static_cast<int>(std::max<long long>(wait, 0)) : 0);
            std::vector<std::uint64_t> again;
            again.swap(another_turn);
            for (const std::uint64_t id : again) guarded_if_open(id, [](HttpConnection& c) { c.on_ready(); });
            for (int i = 0; i < n; ++i) {
                const std::uint64_t tag = events[i].data.u64;
                if (tag == kListenTag) {
                    if (listening) accept_some();
                } else if (tag & kWatchedBit) {
                    s.watched_[tag & ~kWatchedBit].second();
                } else if (tag == kEventTag) {
                    // Read first, then look at the flag: stop() sets it
                    // before it writes, so a stop is never read away unseen.
                    take_finished();
                    if (!cx.stopping && s.stopping_.load()) begin_stop();
                } else {
                    guarded_if_open(tag, [](HttpConnection& c) { c.on_ready(); });
                }
            }
            s.stats_.connections.store(connections.size(), std::memory_order_relaxed);
            const Clock::time_point now = Clock::now();
            if (now >= next_tick) {
                tick(now);
                next_tick = now + kTick;
            }
        }
    }
};

bool HttpServer::run(std::string* error) {
    if (listen_fd_ < 0) {
        *error = "the server is not listening";
        return false;
    }
    Loop loop(*this);
    loop.cx.ctx = ctx_.get();
    loop.cx.options = &options_;
    loop.cx.handler = &handler_;
    loop.cx.traffic = &stats_.traffic;
    loop.cx.run = [&loop](HttpConnection* c) { loop.submit(c); };
    if (!loop.open(error)) return false;
    loop.start_pool(std::max<std::size_t>(options_.handler_threads, 1));
    if (stopping_.load()) loop.begin_stop();
    loop.serve();
    return true;
}

}  // namespace dictra_local
