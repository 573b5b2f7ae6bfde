// bench/floor: what one submission of a recording of a given size must cost
// on this machine, from each step's own throughput measured here, beside
// what the library takes.
//
//   floor [--size BYTES] [--runs N] [--threads N] [--submissions N] [--recordings N]
//
// The steps, each timed alone on one core over buffers of the recording's
// size: reading the file from the page cache, base64, percent-encoding the
// text, HMAC-SHA1 of the text, AES-128-GCM of the body (TLS's cipher) and
// loopback TCP of the body. Their sum is the one-core floor. Beside it, what
// no step covers and a client on libcurl and OpenSSL does anyway: the body
// sent as they send it (the request head alone, then a send per 16 KB TLS
// record) and a one-chunk recording read a second time and compared; the
// floor and that work make the lowest time such a client can reach. The library's
// time is the streamed body's (first pass and sending pass, into memory:
// everything but TLS and TCP) beside the floor's same steps; with
// OMBREL_DICTRA_HOST, OMBREL_SECRET_ID, OMBREL_SECRET_KEY and
// OMBREL_CA_BUNDLE set (bench/compare --floor runs it so against its
// nginx), also whole Submit calls, wall and CPU, beside the whole floor. The
// machine is shared: each of --runs rounds times every step and the library
// side by side, and the ratios (median, min .. max) are taken per round.
// With --recordings N (default 1) the library's calls take N recordings of
// different bytes in turn, as a client of many distinct clips does, where
// one file sent again and again lets the CPU learn its data's branches. The
// read step then reads the same recordings in turn, so that its bytes come
// from as far as the library's do (from memory rather than the CPU's
// caches once the recordings outgrow them, as a run over a folder of
// distinct clips does); the other steps still run on one buffer each: in the
// library too they work on bytes it has just read or made.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "OmbrelDictraApi.h"
#include "base64_encoding.h"
#include "internal/streamed_body.h"
#include "ombrel_files/positioned_read.h"
#include "percent_encoding.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The kernel's part of cpu_seconds().
double system_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_stime.tv_sec + 1e-6 * u.ru_stime.tv_usec;
}

// Seconds of one call of step, from calls repeated for at least 50 ms.
double time_step(const std::function<void()>& step) {
    int calls = 0;
    const auto start = Clock::now();
    do {
        step();
        ++calls;
    } while (seconds_since(start) < 0.05);
    return seconds_since(start) / calls;
}

struct Options {
    std::size_t size = 160044;
    int runs = 5;
    int threads = -1;
    int submissions = 20;
    int recordings = 1;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const long long value = std::atoll(argv[i + 1]);
        if (name == "--size") o.size = static_cast<std::size_t>(value);
        if (name == "--runs") o.runs = static_cast<int>(value);
        if (name == "--threads") o.threads = static_cast<int>(value);
        if (name == "--submissions") o.submissions = static_cast<int>(value);
        if (name == "--recordings") o.recordings = std::max(1, static_cast<int>(value));
    }
    return o;
}

// A TLS 1.3 record of 16 KB of data as it leaves (header, content type,
// tag), and a request head of about 130 bytes in one.
constexpr std::size_t kRecord = 16384 + 5 + 1 + 16;
constexpr std::size_t kHeadRecord = 148;

// Loopback TCP: a connected pair on 127.0.0.1 with a reader thread that
// drains it; send() pushes n bytes through.
class Loopback {
public:
    Loopback() {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        out_ = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(out_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        in_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        reader_ = std::thread([this] {
            std::vector<char> sink(1 << 20);
            while (::read(in_, sink.data(), sink.size()) > 0) {
            }
        });
    }
    ~Loopback() {
        ::shutdown(out_, SHUT_WR);
        reader_.join();
        ::close(out_);
        ::close(in_);
    }
    void send(const char* p, std::size_t n) {
        while (n > 0) {
            const ssize_t sent = ::send(out_, p, std::min<std::size_t>(n, 1 << 20), 0);
            if (sent <= 0) return;
            p += sent;
            n -= static_cast<std::size_t>(sent);
        }
    }
    // The same bytes as libcurl's OpenSSL filter hands them to the kernel:
    // the request head in a record and a send of its own, then, corked as
    // the library corks a body, one send per TLS record.
    void send_as_records(const char* p, std::size_t n) {
        const std::size_t head = std::min(n, kHeadRecord);
        send(p, head);
        int on = 1;
        ::setsockopt(out_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
        for (std::size_t at = head; at < n; at += kRecord) send(p + at, std::min(kRecord, n - at));
        on = 0;
        ::setsockopt(out_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    }

private:
    int out_ = -1, in_ = -1;
    std::thread reader_;
};

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const std::size_t n = o.size;
    std::mt19937_64 rng(n);
    std::string raw(n, '\0');
    for (char& c : raw) c = static_cast<char>(rng());
    // The first recording is raw; the others, other bytes of the same size.
    std::vector<std::string> paths;
    for (int k = 0; k < o.recordings; ++k) {
        paths.push_back("/tmp/ombrel-floor-" + std::to_string(::getpid()) + "-" + std::to_string(k) + ".wav");
        std::string other;
        if (k > 0) {
            other.resize(n);
            for (char& c : other) c = static_cast<char>(rng());
        }
        const std::string& bytes = k == 0 ? raw : other;
        std::ofstream(paths.back(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
    }
    const std::string& path = paths.front();
    std::size_t next_recording = 0;
    auto recording = [&paths, &next_recording]() -> const std::string& {
        return paths[next_recording++ % paths.size()];
    };

    std::vector<char> buffer(n + 1);
    std::string text(ombrel_encrypt_detail::base64_length(n), '\0');
    ombrel_encrypt_detail::base64_encode_to(reinterpret_cast<const unsigned char*>(raw.data()), n, &text[0]);
    std::string encoded(ombrel_encrypt_detail::percent_encoded_length(text.data(), text.size()), '\0');
    const std::size_t body = encoded.size() + 400;
    std::vector<unsigned char> cipher(body + 64);
    std::string plain(body, 'x');

    std::vector<int> fds;
    for (const std::string& p : paths) fds.push_back(::open(p.c_str(), O_RDONLY));
    std::size_t next_read = 0;
    EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
    const unsigned char key[16] = {1}, iv[12] = {2};
    Loopback loop;
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"read", [&] { ombrel_dictra::files::pread_up_to(fds[next_read++ % fds.size()], buffer.data(), n, 0); }},
        {"base64",
         [&] {
             ombrel_encrypt_detail::base64_encode_to(reinterpret_cast<const unsigned char*>(raw.data()), n, &text[0]);
         }},
        {"percent", [&] { ombrel_encrypt_detail::percent_encode_to(text.data(), text.size(), &encoded[0]); }},
        {"HMAC-SHA1",
         [&] {
             unsigned char mac[EVP_MAX_MD_SIZE];
             std::size_t len = 0;
             EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, "key", 3,
                       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, sizeof mac, &len);
         }},
        {"AES-128-GCM",
         [&] {
             int len = 0;
             EVP_EncryptInit_ex(aes, EVP_aes_128_gcm(), nullptr, key, iv);
             EVP_EncryptUpdate(aes, cipher.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size()));
             EVP_EncryptFinal_ex(aes, cipher.data() + len, &len);
         }},
        {"loopback", [&] { loop.send(plain.data(), plain.size()); }},
    };
    const std::size_t step_input[] = {n, n, text.size(), text.size(), body, body};
    constexpr std::size_t kEncodingSteps = 4;  // read .. HMAC; then TLS's cipher and TCP
    // Work no step covers that a client sending through libcurl and OpenSSL
    // does anyway, each timed as the step it extends plus itself: the body
    // as they send it (a send per TLS record) against the loopback step, and
    // a one-chunk recording read twice and compared (the sending pass's check
    // that the file did not change since the first pass) against the read.
    std::vector<char> again(n + 1);
    const std::vector<std::pair<const char*, std::function<void()>>> beyond = {
        {"TLS records", [&] { loop.send_as_records(plain.data(), plain.size()); }},
        {"second read",
         [&] {
             const int fd = fds[next_read++ % fds.size()];
             ombrel_dictra::files::pread_up_to(fd, buffer.data(), n, 0);
             ombrel_dictra::files::pread_up_to(fd, again.data(), n, 0);
             if (std::memcmp(buffer.data(), again.data(), n) != 0) std::exit(3);
         }},
    };
    auto step_named = [&steps](const char* name) {
        for (std::size_t i = 0; i < steps.size(); ++i)
            if (std::strcmp(steps[i].first, name) == 0) return i;
        std::exit(2);
    };
    const std::size_t beyond_step[] = {step_named("loopback"), step_named("read")};

    // The library's streamed body, first pass and sending pass, into memory.
    OmbrelDictraConfig config{"AKIDfloor", "floor-key", "16k", "1", "wav"};
    std::vector<char> out(std::size_t{2} << 20);
    auto streamed_body = [&] {
        ombrel_dictra::internal::StreamedBody streamed;
        streamed.set_encoding_threads(o.threads);
        if (streamed.prepare(config, "127.0.0.1:1", recording(), 1700000000)) std::exit(2);
        while (streamed.read(out.data(), out.size()) != 0) {
        }
    };
    // Whole Submit calls when a sink is named.
    const char* host = std::getenv("OMBREL_DICTRA_HOST");
    const char* id = std::getenv("OMBREL_SECRET_ID");
    const char* secret = std::getenv("OMBREL_SECRET_KEY");
    OmbrelDictraApi client;
    const bool submit = host != nullptr && id != nullptr && secret != nullptr;
    if (submit) {
        client.SetMessageSink({});
        client.SetServiceHost(host);
        if (const char* ca = std::getenv("OMBREL_CA_BUNDLE")) client.SetCaBundle(ca);
        client.SetEncodingThreads(o.threads);
        client.SetOmbrelConfig(id, secret, "16k", "1", "wav");
        if (!client.Submit(path).ok()) {
            std::printf("Submit failed\n");
            return 2;
        }
    }

    // Rounds side by side: each step once, the streamed body once, the
    // Submit calls once; ratios are taken within a round.
    std::vector<std::vector<double>> step_times(steps.size());
    std::vector<double> floors, encode_floors, body_wall, body_cpu, submit_wall, submit_cpu, submit_kernel;
    std::vector<std::vector<double>> beyond_times(beyond.size());
    std::vector<double> reachable, submit_cpu_reachable;  // the floor and the work beyond it
    std::vector<double> body_cpu_ms, submit_cpu_ms;       // the library's own CPU per call
    for (auto& step : steps) step.second();               // warm: page cache, first touch
    streamed_body();
    for (int r = 0; r < o.runs; ++r) {
        double floor_sum = 0, encode_sum = 0;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const double t = time_step(steps[i].second);
            step_times[i].push_back(t);
            floor_sum += t;
            if (i < kEncodingSteps) encode_sum += t;
        }
        floors.push_back(floor_sum);
        encode_floors.push_back(encode_sum);
        double beyond_sum = 0;
        for (std::size_t i = 0; i < beyond.size(); ++i) {
            const double extra = time_step(beyond[i].second) - step_times[beyond_step[i]].back();
            beyond_times[i].push_back(extra);
            beyond_sum += extra;
        }
        reachable.push_back(floor_sum + beyond_sum);
        int calls = 0;
        const double cpu0 = cpu_seconds();
        const auto start = Clock::now();
        do {
            streamed_body();
            ++calls;
        } while (seconds_since(start) < 0.1);
        const double body_call_cpu = (cpu_seconds() - cpu0) / calls;
        body_wall.push_back(seconds_since(start) / calls / encode_sum);
        body_cpu.push_back(body_call_cpu / encode_sum);
        body_cpu_ms.push_back(1e3 * body_call_cpu);
        if (submit) {
            const double cpu1 = cpu_seconds(), sys1 = system_seconds();
            const auto begin = Clock::now();
            for (int i = 0; i < o.submissions; ++i)
                if (!client.Submit(recording()).ok()) return 2;
            submit_wall.push_back(seconds_since(begin) / o.submissions / floor_sum);
            const double cpu = cpu_seconds() - cpu1;
            submit_cpu.push_back(cpu / o.submissions / floor_sum);
            submit_cpu_ms.push_back(1e3 * cpu / o.submissions);
            submit_cpu_reachable.push_back(cpu / o.submissions / reachable.back());
            submit_kernel.push_back(cpu > 0 ? (system_seconds() - sys1) / cpu : 0);
        }
    }
    EVP_CIPHER_CTX_free(aes);
    for (const int fd : fds) ::close(fd);

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto spread = [](const std::vector<double>& v) {
        char line[64];
        std::snprintf(line, sizeof line, "%.3f .. %.3f", *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(line);
    };
    std::printf("recording %zu bytes, body %zu bytes; each step alone on one core, medians of %d rounds:\n", n, body,
                o.runs);
    if (o.recordings > 1)
        std::printf("(the read step and the library's calls take %d recordings in turn)\n", o.recordings);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const double t = median(step_times[i]);
        std::printf("  %-11s %6.2f GB/s %9.4f ms\n", steps[i].first, step_input[i] / t / 1e9, 1e3 * t);
    }
    std::printf("floor, one core: %.4f ms (encoding steps alone: %.4f ms)\n", 1e3 * median(floors),
                1e3 * median(encode_floors));
    std::printf(
        "beyond the floor, for any client on libcurl and OpenSSL (each the median of its own time less its step's):\n");
    for (std::size_t i = 0; i < beyond.size(); ++i)
        std::printf("  %-11s %+9.4f ms\n", beyond[i].first, 1e3 * median(beyond_times[i]));
    std::printf("floor and the work beyond it: %.4f ms\n", 1e3 * median(reachable));
    std::printf("library, streamed body / encoding floor (threads %d): wall %.3fx (%s), CPU %.3fx (%s), %.4f ms\n",
                o.threads, median(body_wall), spread(body_wall).c_str(), median(body_cpu), spread(body_cpu).c_str(),
                median(body_cpu_ms));
    if (submit)
        std::printf(
            "library, Submit to %s / floor (threads %d): wall %.3fx (%s), CPU %.3fx (%s), %.4f ms, kernel %.0f%% of "
            "it\n",
            host, o.threads, median(submit_wall), spread(submit_wall).c_str(), median(submit_cpu),
            spread(submit_cpu).c_str(), median(submit_cpu_ms), 100 * median(submit_kernel));
    if (submit)
        std::printf("library, Submit CPU / (floor and the work beyond it): %.3fx (%s)\n", median(submit_cpu_reachable),
                    spread(submit_cpu_reachable).c_str());
    for (const std::string& p : paths) std::remove(p.c_str());
    return 0;
}
