#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include "files.h"
#include "process.h"

namespace ombrel_test {

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The records carry raw bytes as standard base64.
std::string from_base64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        const int v = value(c);
        if (v < 0) continue;  // '=' padding
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

int loopback_socket(sockaddr_in& addr) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    addr = sockaddr_in{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

fs::path pki_dir() {
    if (const char* dir = std::getenv("OMBREL_TEST_PKI_DIR"); dir != nullptr && *dir != '\0') return dir;
    return OMBREL_TEST_PKI_DIR;
}

fs::path pki_file(const std::string& name) { return pki_dir() / name; }

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) {
    if (dir_.path().empty()) {
        error_ = "no temporary folder";
        return;
    }
    record_dir_ = dir_.path() / "records";
    std::error_code ec;
    fs::create_directory(record_dir_, ec);

    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
        error_ = "pipe failed";
        return;
    }
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        ::close(in_pipe[0]);
        ::close(in_pipe[1]);
        error_ = "pipe failed";
        return;
    }
    const std::string log_path = (dir_.path() / "server.log").string();

    std::vector<std::string> args = {OMBREL_TEST_PYTHON,
                                     OMBREL_TEST_SERVER_PY,
                                     "--cert",
                                     pki_file(options_.cert).string(),
                                     "--key",
                                     pki_file(options_.key).string(),
                                     "--mode",
                                     options_.mode,
                                     "--record-dir",
                                     record_dir_.string(),
                                     "--lifetime",
                                     std::to_string(options_.lifetime_seconds),
                                     "--watch-stdin"};
    if (!options_.host.empty()) {
        args.push_back("--host");
        args.push_back(options_.host);
    }
    args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
    std::vector<std::string> env = current_environment();
    set_entry(env, "OMBREL_SECRET_ID", options_.secret_id);
    set_entry(env, "OMBREL_SECRET_KEY", options_.secret_key);
    set_entry(env, "PYTHONDONTWRITEBYTECODE", "1");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    CStrings argv(args), envp(env);
    const int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
        pid_ = -1;
        ::close(out_pipe[0]);
        error_ = std::string("cannot start ") + args[0] + ": " + std::strerror(rc);
        return;
    }

    // Wait for the one line "listening on https://localhost:PORT".
    const std::string prefix = "listening on https://localhost:";
    std::string line;
    const auto start = Clock::now();
    while (line.find('\n') == std::string::npos) {
        const double left = 10.0 - seconds_since(start);
        if (left <= 0) break;
        pollfd p{out_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buf[256];
        const ssize_t got = ::read(out_pipe[0], buf, sizeof buf);
        if (got <= 0) break;
        line.append(buf, static_cast<std::size_t>(got));
    }
    ::close(out_pipe[0]);
    if (line.rfind(prefix, 0) == 0 && line.find('\n') != std::string::npos) {
        port_ = std::atoi(line.c_str() + prefix.size());
    }
    if (port_ <= 0) error_ = "test server did not come up; said \"" + line + "\"; log:\n" + log();
}

TestServer::~TestServer() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);  // --watch-stdin: the server leaves on its own
    if (pid_ > 0) {
        int status = 0;
        if (!reap_within(pid_, 1.0, &status)) {
            ::kill(pid_, SIGKILL);
            reap_within(pid_, 5.0, &status);
        }
    }
}

std::string TestServer::host() const {
    std::string host = options_.host.empty() ? "localhost:{port}" : options_.host;
    const std::size_t at = host.find("{port}");
    if (at != std::string::npos) host.replace(at, 6, std::to_string(port_));
    return host;
}

std::vector<ServerRecord> TestServer::requests() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(record_dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("request-", 0) == 0 && entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<ServerRecord> out;
    for (const fs::path& file : files) {
        const nlohmann::json j = nlohmann::json::parse(read_file(file), nullptr, false);
        if (j.is_discarded()) continue;
        ServerRecord r;
        r.n = j.value("n", 0);
        r.mode = j.value("mode", "");
        r.verdict = j.value("verdict", "");
        r.why = j.value("why", "");
        r.request_line = j.value("request_line", "");
        r.headers = j.value("headers", std::vector<std::string>{});
        r.keys = j.value("keys", std::vector<std::string>{});
        r.raw = from_base64(j.value("raw_b64", ""));
        r.response = from_base64(j.value("response_b64", ""));
        out.push_back(std::move(r));
    }
    return out;
}

std::size_t TestServer::request_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(record_dir_, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("request-", 0) == 0 && entry.path().extension() == ".json") ++n;
    }
    return n;
}

std::size_t TestServer::connections() const {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(record_dir_, ec))
        if (entry.path().filename().string().rfind("conn-", 0) == 0) ++n;
    return n;
}

std::size_t TestServer::record_files() const {
    std::error_code ec;
    auto it = fs::directory_iterator(record_dir_, ec);
    return ec ? 0 : static_cast<std::size_t>(std::distance(it, fs::directory_iterator()));
}

std::string TestServer::log() const {
    // Quietly empty when the server never got as far as opening it.
    const fs::path path = dir_.path() / "server.log";
    return fs::exists(path) ? read_file(path) : std::string();
}

ConnectionTrap::ConnectionTrap() {
    sockaddr_in addr{};
    fd_ = loopback_socket(addr);
    if (fd_ < 0 || ::listen(fd_, 16) != 0) return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ConnectionTrap::~ConnectionTrap() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void ConnectionTrap::serve() {
    while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++count_;
        ::close(c);
    }
}

std::size_t ConnectionTrap::take_connections() {
    // A connection the kernel completed just now may not be accepted yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    return count_.exchange(0);
}

ClosedPort::ClosedPort() {
    sockaddr_in addr{};
    fd_ = loopback_socket(addr);
    if (fd_ >= 0) port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace ombrel_test
