/*
 * Each TLS call makes one OpenSSL attempt and turns its outcome into a TlsIo that the event loop
 * can act on. A connection goes through handshake(), then read() and write(), and for a lingering
 * close shut_writing() followed by discard(). Dropping the SSL object marks that last stage: from
 * then on the TLS calls answer Failed and discard() works on the raw socket.
 */
#include "tls_stream.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dictra_local {

TlsStream::TlsStream(SSL_CTX* ctx, int fd) : fd_(fd), ssl_(SSL_new(ctx)) {
    // A failure here leaves ssl_ null, which ok() reports; fd_ is still owned and the destructor
    // closes it.
    if (ssl_ && SSL_set_fd(ssl_.get(), fd_) != 1) ssl_.reset();
    if (ssl_) SSL_set_accept_state(ssl_.get());
}

TlsStream::~TlsStream() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
}

TlsIo TlsStream::after_failure(int ret) {
    switch (SSL_get_error(ssl_.get(), ret)) {
        case SSL_ERROR_WANT_READ:
            return TlsIo::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return TlsIo::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return TlsIo::Closed;
        case SSL_ERROR_SYSCALL:
            // An end of the stream without close_notify is how most clients hang up.
            return ERR_peek_error() == 0 ? TlsIo::Closed : TlsIo::Failed;
        default:
            return TlsIo::Failed;
    }
}

TlsIo TlsStream::handshake() {
    if (!ssl_) return TlsIo::Failed;
    // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
    // on this thread would make a plain WantRead look like a failure.
    ERR_clear_error();
    const int ret = SSL_do_handshake(ssl_.get());
    if (ret == 1) return TlsIo::Done;
    const TlsIo r = after_failure(ret);
    // A peer that leaves before the handshake ends never had a usable stream, so callers see
    // Closed from read() and discard() alone.
    return r == TlsIo::Closed ? TlsIo::Failed : r;
}

TlsIo TlsStream::read(char* buffer, std::size_t capacity, std::size_t* got) {
    *got = 0;
    if (!ssl_) return TlsIo::Failed;
    ERR_clear_error();
    if (SSL_read_ex(ssl_.get(), buffer, capacity, got) == 1) {
        if (traffic_) traffic_->in.fetch_add(*got, std::memory_order_relaxed);
        return TlsIo::Done;
    }
    return after_failure(0);
}

TlsIo TlsStream::write(const char* data, std::size_t size, std::size_t* written) {
    *written = 0;
    if (!ssl_) return TlsIo::Failed;
    ERR_clear_error();
    // Offers OpenSSL 1 MiB at most, so a 3 MiB buffer takes at least three calls, the caller
    // moving on by *written each time.
    if (SSL_write_ex(ssl_.get(), data, std::min<std::size_t>(size, 1u << 20), written) == 1) {
        if (traffic_) traffic_->out.fetch_add(*written, std::memory_order_relaxed);
        return TlsIo::Done;
    }
    const TlsIo r = after_failure(0);
    return r == TlsIo::Closed ? TlsIo::Failed : r;
}

void TlsStream::shut_writing() {
    if (ssl_) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        // Freeing the SSL leaves the socket open, because SSL_set_fd does not hand over ownership
        // of it.
        ssl_.reset();
    }
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

TlsIo TlsStream::discard(std::size_t* got) {
    *got = 0;
    char scratch[16 * 1024];
    for (;;) {
        const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
        if (n > 0) {
            *got = static_cast<std::size_t>(n);
            if (traffic_) traffic_->in.fetch_add(*got, std::memory_order_relaxed);
            return TlsIo::Done;
        }
        if (n == 0) return TlsIo::Closed;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return TlsIo::WantRead;
        return TlsIo::Failed;
    }
}

}  // namespace dictra_local
