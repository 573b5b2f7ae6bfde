#include "tls_stream.h"

#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace dictra_local {

TlsStream::TlsStream(SSL_CTX* ctx, int fd) : fd_(fd), ssl_(SSL_new(ctx)) {
    if (ssl_ && SSL_set_fd(ssl_.get(), fd_) != 1) ssl_.reset();
    if (ssl_) SSL_set_accept_state(ssl_.get());
}

TlsStream::~TlsStream() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
}

IoResult TlsStream::wait(Want want, Clock::time_point deadline, int stop_fd) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return IoResult::TimedOut;
        pollfd fds[2] = {{fd_, static_cast<short>(want == Want::Read ? POLLIN : POLLOUT), 0}, {stop_fd, POLLIN, 0}};
        const int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left + 1, INT_MAX)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoResult::Failed;
        }
        if (n == 0) continue;  // the loop re-checks the deadline
        // Bytes that have arrived are still taken after a stop: a request
        // sent before it gets its answer.
        if (fds[0].revents) return IoResult::Ok;  // readable, writable, or an error the next call reports
        if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return IoResult::Cancelled;
    }
}

IoResult TlsStream::after_failure(int ret, Clock::time_point deadline, int stop_fd, bool* retry) {
    *retry = false;
    switch (SSL_get_error(ssl_.get(), ret)) {
        case SSL_ERROR_WANT_READ: {
            const IoResult r = wait(Want::Read, deadline, stop_fd);
            *retry = r == IoResult::Ok;
            return r;
        }
        case SSL_ERROR_WANT_WRITE: {
            const IoResult r = wait(Want::Write, deadline, stop_fd);
            *retry = r == IoResult::Ok;
            return r;
        }
        case SSL_ERROR_ZERO_RETURN:
            return IoResult::Closed;
        case SSL_ERROR_SYSCALL:
            // An end of the stream without close_notify is how most clients hang up.
            return ERR_peek_error() == 0 ? IoResult::Closed : IoResult::Failed;
        default:
            return IoResult::Failed;
    }
}

IoResult TlsStream::handshake(Clock::time_point deadline, int stop_fd) {
    if (!ssl_) return IoResult::Failed;
    for (;;) {
        ERR_clear_error();
        const int ret = SSL_do_handshake(ssl_.get());
        if (ret == 1) return IoResult::Ok;
        bool retry = false;
        const IoResult r = after_failure(ret, deadline, stop_fd, &retry);
        if (!retry) return r == IoResult::Closed ? IoResult::Failed : r;
    }
}

IoResult TlsStream::read_some(char* buffer, std::size_t capacity, std::size_t* got, Clock::time_point deadline,
                              int stop_fd) {
    *got = 0;
    for (;;) {
        ERR_clear_error();
        const int ret = SSL_read_ex(ssl_.get(), buffer, capacity, got);
        if (ret == 1) return IoResult::Ok;
        bool retry = false;
        const IoResult r = after_failure(ret, deadline, stop_fd, &retry);
        if (!retry) return r;
    }
}

IoResult TlsStream::write_all(std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        ERR_clear_error();
        std::size_t written = 0;
        const int ret = SSL_write_ex(ssl_.get(), data.data(), std::min<std::size_t>(data.size(), 1u << 20), &written);
        if (ret == 1) {
            data.remove_prefix(written);
            continue;
        }
        bool retry = false;
        const IoResult r = after_failure(ret, deadline, -1, &retry);
        if (!retry) return r == IoResult::Ok ? IoResult::Failed : r;
    }
    return IoResult::Ok;
}

void TlsStream::close() {
    if (ssl_) {
        // One attempt, no waiting: a peer that does not read gets no more time.
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
    }
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace dictra_local
