// One accepted TCP connection with TLS on top, driven by an event loop: the
// socket is non-blocking and no call waits. Each call says whether it is
// done or which readiness of the socket it needs before it is tried again.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace dictra_local {

using Clock = std::chrono::steady_clock;

enum class TlsIo {
    Done,       // something was read or written (or the handshake ended)
    WantRead,   // try again once the socket is readable
    WantWrite,  // try again once the socket is writable
    Closed,     // the peer ended the connection
    Failed,     // a TLS or socket error
};

// Bytes of HTTP every stream of a server moved, after TLS (for its metrics).
struct Traffic {
    std::atomic<std::uint64_t> in{0};   // read, and dropped in a lingering close
    std::atomic<std::uint64_t> out{0};  // written
};

struct SslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

class TlsStream {
public:
    // Takes ownership of fd.
    TlsStream(SSL_CTX* ctx, int fd);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    bool ok() const { return ssl_ != nullptr; }
    // From now on every byte read and written is added to *traffic, which must outlive the stream.
    void count_into(Traffic* traffic) { traffic_ = traffic; }
    int fd() const { return fd_; }

    TlsIo handshake();
    // Reads what is there (at least one byte when Done); *got is the count.
    TlsIo read(char* buffer, std::size_t capacity, std::size_t* got);
    // Decrypted bytes a read would return without touching the socket.
    bool pending() const { return ssl_ && SSL_pending(ssl_.get()) > 0; }
    // Writes a prefix of data (at least one byte when Done); *written is its length.
    TlsIo write(const char* data, std::size_t size, std::size_t* written);

    // Sends close_notify (one attempt, no waiting) and a FIN: nothing more
    // is written. The socket stays open for discard().
    void shut_writing();
    // After shut_writing(): reads the socket's bytes and drops them, undecrypted.
    TlsIo discard(std::size_t* got);

private:
    TlsIo after_failure(int ret);

    int fd_ = -1;
    std::unique_ptr<SSL, SslFree> ssl_;
    Traffic* traffic_ = nullptr;
};

}  // namespace dictra_local
