// An HTTPS server that misbehaves on purpose: it stalls in a chosen phase
// (connect, TLS, upload, before answering), answers without end (its body or
// its head), one byte over a limit or a byte a while, closes after reading
// the request, resets in the answer's head, or answers a scripted sequence
// of statuses and headers (for the retry policy). It is
// tests/support/loopback_server.py in its scripted mode, a child process on
// an ephemeral loopback port (127.0.0.1 or ::1) with the test PKI's server
// certificate, killed when the object goes out of scope.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_server.h"

namespace ombrel_test {

// How a reply's body goes out.
enum class Shape {
    Length,   // Content-Length and the body; the connection stays open
    Chunked,  // chunked in pieces of 1000 bytes; the connection stays open
    Endless,  // chunked, without end, until the client hangs up
    Trickle,  // Content-Length, then one byte every 200 ms
    Nothing,  // the request is read, then the connection closed unanswered
    Never,    // the request is read, then nothing until the client hangs up
    // Heads that never end, sent until the client hangs up:
    EndlessLine,     // the body as the answer's first bytes, then 'x' without end and no line end
    EndlessHeaders,  // the status line, then short header lines without the blank line that ends them
    ResetInHead,     // the body as the answer's bytes, then the connection reset
};

struct Reply {
    int status = 200;
    std::string body = "{\"Response\":{}}\n";
    Shape shape = Shape::Length;
    std::vector<std::string> headers;  // extra header lines, e.g. "Retry-After: 1"
};

// Where a connection stops making progress, before any reply.
enum class Stall {
    None,
    Connect,    // the listen queue is full: the client's SYN goes unanswered
    TlsHello,   // accepted, the client's hello read, never answered
    MidUpload,  // headers and some 64 KiB of the body read, then no more
};

struct HostileOptions {
    std::vector<Reply> replies{Reply{}};  // request n (0, 1, ...) gets replies[min(n, size - 1)]
    Stall stall = Stall::None;
    bool ipv6 = false;                  // listen on ::1 instead of 127.0.0.1
    bool host_by_name = false;          // host() says "localhost:PORT" instead of the address
    int read_pause_ms = 0;              // pause after each 16 KiB of a request body read (a slow reader)
    int stalled_connections = 1 << 30;  // TlsHello and MidUpload stall only the first so many
    bool tls_1_1_at_most = false;       // offer TLS 1.0 and 1.1 only, at security level 0
};

class HostileServer {
public:
    explicit HostileServer(HostileOptions options = {});
    ~HostileServer();
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    bool started() const;
    const std::string& error() const;
    int port() const;
    // "127.0.0.1:PORT", "[::1]:PORT", or "localhost:PORT" with host_by_name.
    std::string host() const;

    int connections() const;                  // accepted so far
    int requests() const;                     // read whole so far
    std::vector<std::string> heads() const;   // each request's head, in order
    std::vector<std::string> bodies() const;  // each request's body, in order
    // Polls until done() holds or limit passes; true when it held.
    static bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

private:
    HostileOptions options_;
    TempDir dir_;  // the replies file
    std::unique_ptr<TestServer> server_;
};

// The test PKI's CA file, for the client's SetCaBundle.
std::string hostile_ca_bundle();

// Whether this build runs under a sanitizer, whose shadow memory makes
// resident-memory figures meaningless.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// The peak resident memory of this process (VmHWM) in bytes, and a reset of
// it to the current size, so that a test can measure one step's peak.
long long peak_rss_bytes();
void reset_peak_rss();

}  // namespace ombrel_test
