// Helpers for tests that talk to a real HTTPS server on the loopback
// interface: the throwaway PKI, the Python test server (loopback_server.py) as a
// child process, and loopback ports that refuse or count connections.
//
// Bounded in time: a server that does not come up within a few seconds is
// reported as not started, and it stops itself when its lifetime ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace ombrel_test {

namespace fs = std::filesystem;

// The credential pair a TestServer verifies against unless told otherwise.
inline constexpr const char* kTestSecretId = "AKIDloopbacktest0001";
inline constexpr const char* kTestSecretKey = "loopback-test-key/+=&% 1";

// The folder make_test_pki.sh filled (CTest fixture "test_pki"); the
// environment variable OMBREL_TEST_PKI_DIR overrides the build's value.
fs::path pki_dir();
// pki_dir() / name, e.g. pki_file("ca.pem").
fs::path pki_file(const std::string& name);

// One request as the test server received, judged and answered it.
struct ServerRecord {
    int n = 0;                         // 1, 2, ... in order of arrival
    std::string mode;                  // the server's mode
    std::string verdict;               // "ok" or "bad"
    std::string why;                   // reason for "bad"
    std::string request_line;          // e.g. "POST / HTTP/1.1"
    std::vector<std::string> headers;  // header lines as received, in order
    std::vector<std::string> keys;     // body keys in order (when it verified)
    std::string raw;                   // every byte of the request: head and body
    std::string response;              // exact answer body the server sent
};

struct ServerOptions {
    std::string mode = "verify";      // see loopback_server.py
    std::string cert = "server.pem";  // file names inside pki_dir()
    std::string key = "server.key";
    std::string host;  // what the client calls it, "{port}" for the port; empty: "localhost:{port}"
    std::string secret_id = kTestSecretId;
    std::string secret_key = kTestSecretKey;
    int lifetime_seconds = 120;           // the server stops itself after this
    std::vector<std::string> extra_args;  // more of loopback_server.py's options
};

// Options for mode with the certificate pair <cert>.pem / <cert>.key.
inline ServerOptions server_options(const std::string& mode, const std::string& cert = "server") {
    ServerOptions o;
    o.mode = mode;
    o.cert = cert + ".pem";
    o.key = cert + ".key";
    return o;
}

// loopback_server.py as a child process on 127.0.0.1 with a port of its own and
// a fresh record folder. Killed and reaped by the destructor; it also stops
// when this process dies (its standard input closes) or its lifetime ends.
class TestServer {
public:
    explicit TestServer(ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    bool started() const { return port_ > 0; }
    const std::string& error() const { return error_; }  // why it did not start
    int port() const { return port_; }
    // The host value for the client: options.host with the port filled in,
    // or "localhost:PORT".
    std::string host() const;
    const fs::path& record_dir() const { return record_dir_; }

    // Complete request records so far, in order of arrival.
    std::vector<ServerRecord> requests() const;
    // How many there are, without reading them.
    std::size_t request_count() const;
    // Connections accepted so far (TLS handshake or not).
    std::size_t connections() const;
    // Files of any kind in the record folder: 0 means nothing reached the server.
    std::size_t record_files() const;
    // What the server wrote to its standard error, for failure messages.
    std::string log() const;

private:
    ServerOptions options_;
    TempDir dir_;
    fs::path record_dir_;
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int port_ = 0;
    std::string error_;
};

// A loopback port that records connection attempts and closes each one at
// once, to see whether anything tried to connect to it (e.g. a proxy that
// must not be used) without keeping the caller waiting.
class ConnectionTrap {
public:
    ConnectionTrap();
    ~ConnectionTrap();
    ConnectionTrap(const ConnectionTrap&) = delete;
    ConnectionTrap& operator=(const ConnectionTrap&) = delete;
    int port() const { return port_; }
    // Connections that arrived since the last call.
    std::size_t take_connections();

private:
    void serve();

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> count_{0};
    std::thread thread_;
};

// A loopback port that is held (bound) but not listening: connections to it
// are refused at once.
class ClosedPort {
public:
    ClosedPort();
    ~ClosedPort();
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

#define ASSERT_SERVER_UP(server) ASSERT_TRUE((server).started()) << (server).error()

}  // namespace ombrel_test
