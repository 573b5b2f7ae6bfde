// HostileServer: loopback_server.py in its scripted mode, as a child process
// (TestServer), with the replies in a file and the stalls as options; what
// it received is read back from its record folder.
#include "hostile_server.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

#include "files.h"

namespace ombrel_test {

namespace {

// These names are the "shape" values in the replies file, so a new Shape needs a name here that
// the server script knows. The switch has no default, which lets a compiler that warns about
// unhandled enumerators point at the gap; the return after it serves values that no case covers.
const char* shape_name(Shape shape) {
    switch (shape) {
        case Shape::Length:
            return "length";
        case Shape::Chunked:
            return "chunked";
        case Shape::Endless:
            return "endless";
        case Shape::Trickle:
            return "trickle";
        case Shape::Nothing:
            return "nothing";
        case Shape::Never:
            return "never";
        case Shape::EndlessLine:
            return "endless-line";
        case Shape::EndlessHeaders:
            return "endless-headers";
        case Shape::ResetInHead:
            return "reset-in-head";
    }
    return "length";
}

// Bodies go into the JSON as base64 because they may hold arbitrary bytes, while nlohmann's dump()
// throws on a string that is not valid UTF-8. "Man" is 0x4D616E, cut into the six-bit values 19,
// 22, 5 and 46: "TWFu".
std::string to_base64(const std::string& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size, since size - 2 would wrap around for inputs shorter than two bytes.
    // It leaves 0, 1 or 2 bytes for the tail.
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts a byte from 0x80 up would be sign-extended where char is signed, and
        // its high bits would overwrite the neighbours.
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kDigits[(v >> shift) & 63]);
    }
    // The missing low bytes count as zero and '=' pads to four digits: "M" gives 19, 16 and
    // "TQ==", "Ma" gives 19, 22, 4 and "TWE=".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kDigits[(v >> 18) & 63]);
        out.push_back(kDigits[(v >> 12) & 63]);
        out.push_back(i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// The server's command line for options, with the replies written to file.
ServerOptions script_options(const HostileOptions& options, const fs::path& replies_file) {
    nlohmann::json replies = nlohmann::json::array();
    for (const Reply& r : options.replies)
        replies.push_back({{"status", r.status},
                           {"body_b64", to_base64(r.body)},
                           {"shape", shape_name(r.shape)},
                           {"headers", r.headers}});
    // The child process gets only the path, so the file has to be complete before the TestServer
    // is constructed; the constructor ensures that by calling this function for TestServer's
    // argument.
    write_file(replies_file, replies.dump());

    ServerOptions o = server_options("script");
    o.extra_args = {"--replies", replies_file.string(), "--check", "none"};
    if (options.ipv6) o.extra_args.push_back("--ipv6");
    if (options.tls_1_1_at_most) o.extra_args.push_back("--tls-1.1-at-most");
    if (options.read_pause_ms > 0) {
        o.extra_args.push_back("--read-pause-ms");
        o.extra_args.push_back(std::to_string(options.read_pause_ms));
    }
    // Connect is a bare flag for the whole listener. The other two stalls act per connection, so
    // only they pass on the count of connections to stall.
    switch (options.stall) {
        case Stall::None:
            break;
        case Stall::Connect:
            o.extra_args.push_back("--backlog-full");
            break;
        case Stall::TlsHello:
        case Stall::MidUpload:
            o.extra_args.push_back("--stall");
            o.extra_args.push_back(options.stall == Stall::TlsHello ? "tls-hello" : "mid-upload");
            o.extra_args.push_back("--stalled-connections");
            o.extra_args.push_back(std::to_string(options.stalled_connections));
            break;
    }
    return o;
}

}  // namespace

std::string hostile_ca_bundle() { return pki_file("ca.pem").string(); }

HostileServer::HostileServer(HostileOptions options) : options_(std::move(options)) {
    // Request n is answered with replies[min(n, size - 1)], which has no valid index in an empty
    // list; one default Reply then answers everything.
    if (options_.replies.empty()) options_.replies.push_back(Reply{});
    server_ = std::make_unique<TestServer>(script_options(options_, dir_.path() / "replies.json"));
}

// Members are destroyed in reverse order of declaration, server_ before dir_, so the folder with
// the replies file outlasts the TestServer that uses it.
HostileServer::~HostileServer() = default;

bool HostileServer::started() const { return server_->started(); }

const std::string& HostileServer::error() const { return server_->error(); }

int HostileServer::port() const { return server_->port(); }

// The form a client takes as its service host. The brackets keep the colons of ::1 apart from the
// one before the port, and host_by_name wins over ipv6.
std::string HostileServer::host() const {
    const std::string port = std::to_string(server_->port());
    if (options_.host_by_name) return "localhost:" + port;
    return (options_.ipv6 ? "[::1]:" : "127.0.0.1:") + port;
}

int HostileServer::connections() const { return static_cast<int>(server_->connections()); }

int HostileServer::requests() const { return static_cast<int>(server_->request_count()); }

std::vector<std::string> HostileServer::heads() const {
    std::vector<std::string> out;
    // The cut falls before the blank line, so the last header has no line break after it, and a
    // search for "name:value\r\n" finds only the headers before it. A record without a blank line
    // is returned whole.
    for (const ServerRecord& r : server_->requests()) out.push_back(r.raw.substr(0, r.raw.find("\r\n\r\n")));
    return out;
}

std::vector<std::string> HostileServer::bodies() const {
    std::vector<std::string> out;
    for (const ServerRecord& r : server_->requests()) {
        const std::size_t end = r.raw.find("\r\n\r\n");
        // npos needs its own case: npos + 4 wraps around to 3 and would return the head from its
        // fourth byte on as a body. The empty string keeps the indexes in step with heads().
        out.push_back(end == std::string::npos ? std::string() : r.raw.substr(end + 4));
    }
    return out;
}

bool HostileServer::wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it is tested at least once even with a limit of
    // zero, and a change during the last sleep still counts as success.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

long long peak_rss_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the figure in units of 1024 bytes, as "VmHWM:  2048 kB"; stoll skips the
    // blanks and stops at the unit, which makes 2097152 bytes. Without such a line the result is
    // -1.
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

void reset_peak_rss() {
    std::ofstream clear("/proc/self/clear_refs");
    // On Linux, writing 5 here sets VmHWM back to the current resident size. The stream is flushed
    // and closed on return, so a following peak_rss_bytes() reads the new baseline.
    clear << "5";
}

}  // namespace ombrel_test
