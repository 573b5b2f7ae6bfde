// One accepted TCP connection with TLS on top, read and written without
// ever blocking past a deadline: the socket is non-blocking and every wait is
// a poll() bounded by the caller's deadline. A wait can also end early when
// a "stop" descriptor (an eventfd the server signals) becomes readable and
// the peer has sent nothing more.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

namespace dictra_local {

using Clock = std::chrono::steady_clock;

enum class IoResult {
    Ok,
    Closed,     // the peer ended the connection
    TimedOut,   // the deadline passed
    Cancelled,  // the stop descriptor became readable
    Failed,     // a TLS or socket error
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

    // stop_fd < 0: no early end.
    IoResult handshake(Clock::time_point deadline, int stop_fd);
    // Reads what is there (at least one byte); *got is the count.
    IoResult read_some(char* buffer, std::size_t capacity, std::size_t* got, Clock::time_point deadline, int stop_fd);
    IoResult write_all(std::string_view data, Clock::time_point deadline);

    // Sends close_notify and a FIN without waiting for the peer, then
    // closes. Nothing more is read.
    void close();

private:
    enum class Want { Read, Write };
    IoResult wait(Want want, Clock::time_point deadline, int stop_fd);
    // Maps the outcome of an SSL call that did not succeed.
    IoResult after_failure(int ret, Clock::time_point deadline, int stop_fd, bool* retry);

    int fd_ = -1;
    std::unique_ptr<SSL, SslFree> ssl_;
};

}  // namespace dictra_local
