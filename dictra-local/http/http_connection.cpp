#include "http_connection.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "ombrel_files/positioned_read.h"

namespace dictra_local {

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// What one connection reads in one turn of the loop: a client that sends as
// fast as the loop reads would otherwise keep it from everyone else.
constexpr std::size_t kTurnBytes = 256 * 1024;
constexpr std::size_t kFilePiece = 64 * 1024;  // a media answer reads its file this much at a time
constexpr std::chrono::milliseconds kStopLinger{500};
constexpr std::chrono::seconds kLingerQuiet{2};    // a lingering close ends after this long without a byte
constexpr std::chrono::seconds kProgressGrace{1};  // see displace_rank

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

const char* reason_phrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

}  // namespace

HttpConnection::HttpConnection(HttpConnectionContext& cx, int fd, std::uint64_t id)
    : cx_(cx), stream_(cx.ctx, fd), id_(id) {
    phase_start_ = Clock::now();
    deadline_ = phase_start_ + seconds(cx_.options->head_timeout_seconds);
    if (cx_.traffic) stream_.count_into(cx_.traffic);
}

std::uint32_t HttpConnection::want_of(TlsIo io) const { return io == TlsIo::WantWrite ? EPOLLOUT : EPOLLIN; }

std::uint32_t HttpConnection::events() const {
    switch (phase_) {
        case Phase::Handshake:
        case Phase::Head:
            return want_of(wait_);
        case Phase::Body:
            return EPOLLIN | (out_pos_ < out_.size() || wait_ == TlsIo::WantWrite ? std::uint32_t{EPOLLOUT} : 0u);
        case Phase::Answer:
            return wait_ == TlsIo::WantRead ? EPOLLIN : EPOLLOUT;
        case Phase::Linger:
            return EPOLLIN;
        case Phase::Handling:
        case Phase::Closed:
            return 0;
    }
    return 0;
}

void HttpConnection::enter(Phase phase) {
    phase_ = phase;
    phase_start_ = Clock::now();
    window_start_ = phase_start_;
    window_bytes_ = 0;
    moved_ = 0;
    wait_ = TlsIo::WantRead;
}

void HttpConnection::start() {
    if (!stream_.ok()) return close_now();
    advance();
}

void HttpConnection::on_ready() { advance(); }

void HttpConnection::drop() { abort(); }

// Closed with a reset: the kernel drops what the client has not taken
// instead of keeping it for a peer that does not read.
void HttpConnection::abort() {
    const linger hard{1, 0};
    ::setsockopt(stream_.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close_now();
}

void HttpConnection::close_now() {
    if (phase_ == Phase::Closed) return;
    // An answer cut off (the client stopped taking it, or went away) is
    // still logged.
    if (phase_ == Phase::Answer) log_once();
    phase_ = Phase::Closed;
    exchange_.reset();
    res_.held.reset();
    res_.file.reset();
    std::string().swap(body_);
    std::string().swap(in_);
    std::string().swap(out_);
}

void HttpConnection::advance() {
    yielded_ = false;
    // Each step returns true when it moved to another phase (try that one
    // at once) and false when it must wait for the socket or a pool thread.
    for (;;) {
        bool moved = false;
        switch (phase_) {
            case Phase::Handshake:
                moved = step_handshake();
                break;
            case Phase::Head:
                moved = step_head();
                break;
            case Phase::Body:
                moved = step_body();
                break;
            case Phase::Answer:
                moved = step_answer();
                break;
            case Phase::Linger:
                moved = step_linger();
                break;
            case Phase::Handling:
            case Phase::Closed:
                return;
        }
        if (!moved) return;
    }
}

bool HttpConnection::step_handshake() {
    const TlsIo r = stream_.handshake();
    if (r == TlsIo::WantRead || r == TlsIo::WantWrite) {
        wait_ = r;
        return false;
    }
    if (r != TlsIo::Done) {
        close_now();
        return false;
    }
    // The head deadline counts from the connection's start, the handshake included.
    phase_ = Phase::Head;
    wait_ = TlsIo::WantRead;
    scanner_ = HeadScanner();
    return true;
}

bool HttpConnection::step_head() {
    for (;;) {
        HeadParse parsed = scanner_.scan(in_);
        if (parsed.state != HeadState::Incomplete) {
            begin_request(std::move(parsed));
            return true;
        }
        char buffer[kReadChunk];
        std::size_t got = 0;
        const TlsIo r = stream_.read(buffer, sizeof buffer, &got);
        if (r == TlsIo::WantRead || r == TlsIo::WantWrite) {
            wait_ = r;
            return false;
        }
        if (r != TlsIo::Done) {
            close_now();
            return false;
        }
        in_.append(buffer, got);
        moved_ += got;
    }
}

void HttpConnection::begin_request(HeadParse parsed) {
    req_ = Request{};
    req_.arrived = Clock::now();
    req_.client = ClientLink(stream_.fd());
    logged_ = false;
    res_ = Response{};
    if (parsed.state == HeadState::Refused) {
        bad_request(parsed.status, parsed.message);
        return answer(false);
    }
    req_.head = std::move(parsed.head);
    req_.path = decoded_path(req_.head.target);
    req_.framing = body_framing(req_.head);
    in_.erase(0, parsed.length);
    if (req_.framing.status != 0) {
        bad_request(req_.framing.status, req_.framing.message);
        return answer(false);
    }
    try {
        exchange_ = cx_.handler->on_head(req_, res_);
    } catch (const std::exception&) {
        exchange_.reset();
        failed_while_handling();
    }
    if (exchange_) return begin_body();
    answer(!req_.framing.chunked && req_.framing.length == 0);
}

// A refusal of the head or its framing, in the handler's words; a handler
// that cannot shape it gives way to a bare status.
void HttpConnection::bad_request(int status, const std::string& why) {
    try {
        cx_.handler->on_bad_request(req_, status, why, res_);
    } catch (const std::exception&) {
        res_ = Response{};
        res_.status = status;
    }
}

// The handler threw: whatever answer it began gives way to a 500 that keeps
// the handler's note (its own id of the request, say). This runs on a pool
// thread too, where nothing may escape.
void HttpConnection::failed_while_handling() {
    std::any note = std::move(res_.note);
    res_ = Response{};
    res_.note = std::move(note);
    try {
        cx_.handler->on_handler_failed(res_);
    } catch (const std::exception&) {
        res_.content_type.clear();
        res_.body.clear();
        res_.headers.clear();
    }
    res_.status = 500;
}

void HttpConnection::begin_body() {
    enter(Phase::Body);
    decoder_ = BodyDecoder(req_.framing, exchange_->body_limit());
    body_.clear();
    deadline_ = Clock::now() + seconds(cx_.options->io_timeout_seconds);
    // "100 Continue" once, when the client asked for it and has not started
    // sending anyway.
    expect_continue_ = req_.head.minor_version >= 1 && req_.head.has_token("Expect", "100-continue");
    out_.clear();
    out_pos_ = 0;
    if (expect_continue_ && in_.empty()) out_ = "HTTP/1.1 100 Continue\r\n\r\n";
}

bool HttpConnection::step_body() {
    if (out_pos_ < out_.size() && !flush()) {
        if (phase_ == Phase::Closed) return false;
    }
    std::size_t this_turn = 0;
    for (;;) {
        std::size_t used = 0;
        const std::size_t room = body_.capacity() - body_.size();
        const BodyStep step = decoder_.feed(in_, room, &body_, &used);
        in_.erase(0, used);
        switch (step) {
            case BodyStep::Complete:
                enter(Phase::Handling);
                cx_.run(this);
                return false;
            case BodyStep::TooLarge:
                refuse_body(BodyStatus::TooLarge);
                return true;
            case BodyStep::Broken:
                refuse_body(BodyStatus::Broken);
                return true;
            case BodyStep::NeedRoom: {
                // The body's buffer grows with the bytes that arrived: by half
                // again, never past the limit, and only as far as may_hold allows.
                const std::size_t limit = exchange_->body_limit();
                const std::size_t size = body_.size();
                const std::size_t grown =
                    std::min(limit, std::max({size + in_.size(), size + size / 2, size + kReadChunk}));
                if (!exchange_->may_hold(grown)) {
                    refuse_body(BodyStatus::Refused);
                    return true;
                }
                body_.reserve(grown);
                continue;
            }
            case BodyStep::NeedMore:
                break;
        }
        if (this_turn >= kTurnBytes) {
            yielded_ = true;
            wait_ = TlsIo::WantRead;
            return false;
        }
        char buffer[kReadChunk];
        std::size_t got = 0;
        const TlsIo r = stream_.read(buffer, sizeof buffer, &got);
        if (r == TlsIo::WantRead || r == TlsIo::WantWrite) {
            wait_ = r;
            return false;
        }
        if (r != TlsIo::Done) {
            refuse_body(BodyStatus::Broken);
            return true;
        }
        in_.append(buffer, got);
        this_turn += got;
        moved_ += got;
        window_bytes_ += got;
        deadline_ = Clock::now() + seconds(cx_.options->io_timeout_seconds);
    }
}

void HttpConnection::refuse_body(BodyStatus why) {
    std::string().swap(body_);
    exchange_->refuse(why, res_);
    exchange_.reset();
    answer(false);
}

void HttpConnection::handle() {
    try {
        exchange_->finish(req_, std::move(body_), res_);
    } catch (const std::exception&) {
        failed_while_handling();
    }
}

void HttpConnection::on_handled() {
    // What the exchange holds goes back before the answer is sent; what the
    // answer itself holds travels with it.
    exchange_.reset();
    std::string().swap(body_);
    if (res_.client_gone) {
        log_once();
        return abort();
    }
    answer(true);
    advance();
}

void HttpConnection::answer(bool body_read) {
    keep_ = !res_.close && body_read && wants_keep_alive(req_.head) && !cx_.stopping;
    linger_after_ = !body_read;
    head_only_ = req_.head.method == "HEAD";
    const bool file = res_.file.get() >= 0;
    const std::uint64_t length = file ? res_.file_size : res_.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(res_.status) + " " + reason_phrase(res_.status) + "\r\n";
    if (!res_.content_type.empty()) head += "Content-Type: " + res_.content_type + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [name, value] : res_.headers) head += name + ": " + value + "\r\n";
    if (!keep_) head += "Connection: close\r\n";
    head += "\r\n";
    if (!head_only_ && !file) {
        head += res_.body;
        std::string().swap(res_.body);
    }
    // What is left of a "100 Continue" goes first: TLS wants a write it
    // could not finish retried with the same bytes.
    out_ = out_pos_ < out_.size() ? out_.substr(out_pos_) + head : std::move(head);
    out_pos_ = 0;
    file_left_ = file && !head_only_ ? res_.file_size : 0;
    file_offset_ = 0;
    enter(Phase::Answer);
    last_progress_ = phase_start_;
    wait_ = TlsIo::WantWrite;
    deadline_ = Clock::now() + seconds(cx_.options->io_timeout_seconds);
}

bool HttpConnection::flush() {
    while (out_pos_ < out_.size()) {
        std::size_t written = 0;
        const TlsIo r = stream_.write(out_.data() + out_pos_, out_.size() - out_pos_, &written);
        if (r == TlsIo::WantRead || r == TlsIo::WantWrite) {
            wait_ = r;
            return false;
        }
        if (r != TlsIo::Done) {
            close_now();
            return false;
        }
        out_pos_ += written;
        if (phase_ == Phase::Answer) {
            moved_ += written;
            window_bytes_ += written;
            last_progress_ = Clock::now();
            deadline_ = last_progress_ + seconds(cx_.options->io_timeout_seconds);
        }
    }
    return true;
}

// The next piece of the file into out_; false when the file ended early
// (it shrank while being sent: the connection can only be closed).
bool HttpConnection::next_piece() {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(file_left_, kFilePiece));
    out_.resize(n);
    out_pos_ = 0;
    if (!ombrel_dictra::files::pread_exactly(res_.file.get(), out_.data(), n, file_offset_)) return false;
    file_offset_ += n;
    file_left_ -= n;
    return true;
}

bool HttpConnection::step_answer() {
    for (;;) {
        if (!flush()) return false;
        if (file_left_ == 0) break;
        if (!next_piece()) {
            close_now();
            return false;
        }
    }
    finish_answer();
    return phase_ != Phase::Closed;
}

void HttpConnection::log_once() {
    if (logged_) return;
    logged_ = true;
    cx_.handler->on_answered(req_, res_, Clock::now() - req_.arrived);
}

void HttpConnection::finish_answer() {
    log_once();
    res_ = Response{};
    std::string().swap(out_);
    out_pos_ = 0;
    if (keep_) {
        // An idle connection keeps no buffer of the request before.
        if (in_.empty()) std::string().swap(in_);
        enter(Phase::Head);
        scanner_ = HeadScanner();
        deadline_ = phase_start_ + seconds(cx_.options->head_timeout_seconds);
        if (cx_.stopping) deadline_ = std::min(deadline_, phase_start_ + kStopLinger);
        return;
    }
    if (!linger_after_) {
        stream_.shut_writing();
        return close_now();
    }
    // A lingering close: the answer is out; what the client still sends is
    // read and dropped for a while, so that closing does not reset the
    // connection under an answer it has not read yet.
    stream_.shut_writing();
    std::string().swap(in_);
    enter(Phase::Linger);
    deadline_ = phase_start_ + std::min<Clock::duration>(seconds(cx_.options->linger_seconds), kLingerQuiet);
    linger_left_ = cx_.options->linger_bytes;
}

bool HttpConnection::step_linger() {
    const auto end = phase_start_ + seconds(cx_.options->linger_seconds);
    // The socket stays readable while bytes wait: a turn's worth is enough.
    for (std::size_t this_turn = 0; this_turn < kTurnBytes;) {
        std::size_t got = 0;
        const TlsIo r = stream_.discard(&got);
        if (r == TlsIo::WantRead) return false;
        if (r != TlsIo::Done || got >= linger_left_) {
            close_now();
            return false;
        }
        linger_left_ -= got;
        this_turn += got;
        moved_ += got;
        deadline_ = std::min(end, Clock::now() + kLingerQuiet);
    }
    return false;
}

void HttpConnection::on_stop() {
    if (phase_ == Phase::Handshake || phase_ == Phase::Head)
        deadline_ = std::min(deadline_, Clock::now() + kStopLinger);
}

void HttpConnection::on_tick(Clock::time_point now) {
    const HttpServerOptions& o = *cx_.options;
    const auto window = seconds(o.rate_window_seconds);
    switch (phase_) {
        case Phase::Handshake:
        case Phase::Head:
        case Phase::Linger:
            if (now >= deadline_) close_now();
            return;
        case Phase::Body:
            if (cx_.stopping && now >= cx_.grace_end) {
                refuse_body(BodyStatus::Stopping);
                break;
            }
            if (now >= deadline_) {
                refuse_body(BodyStatus::Broken);
                break;
            }
            if (o.min_body_rate > 0 && now - window_start_ >= window) {
                if (static_cast<double>(window_bytes_) < o.min_body_rate * o.rate_window_seconds) {
                    refuse_body(BodyStatus::TooSlow);
                    break;
                }
                window_start_ = now;
                window_bytes_ = 0;
            }
            return;
        case Phase::Answer:
            if (now >= deadline_) return abort();
            if (o.min_send_rate > 0 && now - window_start_ >= window) {
                if (static_cast<double>(window_bytes_) < o.min_send_rate * o.rate_window_seconds) return abort();
                window_start_ = now;
                window_bytes_ = 0;
            }
            return;
        case Phase::Handling:
        case Phase::Closed:
            return;
    }
    advance();
}

bool HttpConnection::client_has_sent() const {
    int pending = 0;
    return ::ioctl(stream_.fd(), FIONREAD, &pending) == 0 && pending > 0;
}

int HttpConnection::displace_rank(Clock::time_point now) const {
    // A valid client completes a handshake or a head, sends its next
    // request after an answer, and reads a refusal within milliseconds:
    // each phase is given a second before it counts as no progress.
    const bool given_a_second = now - phase_start_ >= kProgressGrace;
    switch (phase_) {
        case Phase::Handshake:
        case Phase::Head:
            // What it sent and the loop has not read yet (a stalled loop)
            // is progress too.
            return given_a_second && !client_has_sent() ? 1 : -1;
        case Phase::Linger:
            // Its refusal is out, but a client still sending has not read it
            // yet: a reset now would lose it. Displaced only after the rest,
            // and the linger itself is bounded.
            return given_a_second ? 2 : -1;
        case Phase::Body:
            // Below the minimum rate over its phase so far.
            if (!given_a_second) return -1;
            return static_cast<double>(moved_) <
                           cx_.options->min_body_rate * std::chrono::duration<double>(now - phase_start_).count()
                       ? 1
                       : -1;
        case Phase::Answer: {
            // A reader that has taken nothing for a second, or is below the
            // minimum rate in the current window (given a second).
            if (now - last_progress_ >= kProgressGrace) return 1;
            const double elapsed = std::chrono::duration<double>(now - window_start_).count();
            if (elapsed < 1.0) return -1;
            return static_cast<double>(window_bytes_) < cx_.options->min_send_rate * elapsed ? 1 : -1;
        }
        default:
            return -1;
    }
}

}  // namespace dictra_local
