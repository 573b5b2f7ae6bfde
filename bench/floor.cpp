// bench/floor: what one submission of a recording of a given size must cost
// on this machine, from each step's own throughput measured here, beside
// what the library takes.
//
//   floor [--size BYTES] [--runs N] [--threads N] [--submissions N]
//
// The steps, each timed alone on one core over buffers of the recording's
// size: reading the file from the page cache, base64, percent-encoding the
// text, HMAC-SHA1 of the text, AES-128-GCM of the body (TLS's cipher) and
// loopback TCP of the body. Their sum is the one-core floor. The library's
// time is the streamed body's (first look and sending pass, into memory:
// everything but TLS and TCP) beside the floor's same steps; with
// OMBREL_DICTRA_HOST, OMBREL_SECRET_ID, OMBREL_SECRET_KEY and
// OMBREL_CA_BUNDLE set (a sink such as bench/compare's nginx), also whole
// Submit calls, wall and CPU, beside the whole floor. Medians of --runs.
#include <fcntl.h>
#include <netinet/in.h>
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
#include "internal/recording.h"
#include "internal/streamed_body.h"
#include "percent_encoding.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Median seconds of one call of step, each sample repeated until 50 ms.
double time_step(int runs, const std::function<void()>& step) {
    step();  // warm: page cache, first touch of the buffers
    std::vector<double> samples;
    for (int r = 0; r < runs; ++r) {
        int calls = 0;
        const auto start = Clock::now();
        do {
            step();
            ++calls;
        } while (seconds_since(start) < 0.05);
        samples.push_back(seconds_since(start) / calls);
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct Options {
    std::size_t size = 160044;
    int runs = 5;
    int threads = -1;
    int submissions = 20;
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
    }
    return o;
}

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
    const std::string path = "/tmp/ombrel-floor-" + std::to_string(::getpid()) + ".wav";
    std::ofstream(path, std::ios::binary).write(raw.data(), static_cast<std::streamsize>(raw.size()));

    std::vector<char> buffer(n + 1);
    std::string text(ombrel_encrypt_detail::base64_length(n), '\0');
    ombrel_encrypt_detail::base64_encode_to(reinterpret_cast<const unsigned char*>(raw.data()), n, &text[0]);
    std::string encoded(ombrel_encrypt_detail::percent_encoded_length(text.data(), text.size()), '\0');
    const std::size_t body = encoded.size() + 400;
    std::vector<unsigned char> cipher(body + 64);
    std::string plain(body, 'x');

    const int fd = ::open(path.c_str(), O_RDONLY);
    const double t_read = time_step(o.runs, [&] { ombrel_dictra::internal::pread_fully(fd, buffer.data(), n, 0); });
    const double t_base64 = time_step(o.runs, [&] {
        ombrel_encrypt_detail::base64_encode_to(reinterpret_cast<const unsigned char*>(raw.data()), n, &text[0]);
    });
    const double t_percent =
        time_step(o.runs, [&] { ombrel_encrypt_detail::percent_encode_to(text.data(), text.size(), &encoded[0]); });
    const double t_hmac = time_step(o.runs, [&] {
        unsigned char mac[EVP_MAX_MD_SIZE];
        std::size_t len = 0;
        EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, "key", 3,
                  reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, sizeof mac, &len);
    });
    EVP_CIPHER_CTX* aes = EVP_CIPHER_CTX_new();
    const unsigned char key[16] = {1}, iv[12] = {2};
    const double t_aes = time_step(o.runs, [&] {
        int len = 0;
        EVP_EncryptInit_ex(aes, EVP_aes_128_gcm(), nullptr, key, iv);
        EVP_EncryptUpdate(aes, cipher.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(aes, cipher.data() + len, &len);
    });
    EVP_CIPHER_CTX_free(aes);
    double t_tcp = 0;
    {
        Loopback loop;
        t_tcp = time_step(o.runs, [&] { loop.send(plain.data(), plain.size()); });
    }
    ::close(fd);

    const double encode_floor = t_read + t_base64 + t_percent + t_hmac;
    const double floor = encode_floor + t_aes + t_tcp;
    auto rate = [](std::size_t bytes, double s) { return bytes / s / 1e9; };
    std::printf("recording %zu bytes, body %zu bytes; each step alone on one core (GB/s of its input, ms):\n", n, body);
    std::printf("  read        %6.2f GB/s %9.4f ms\n", rate(n, t_read), 1e3 * t_read);
    std::printf("  base64      %6.2f GB/s %9.4f ms\n", rate(n, t_base64), 1e3 * t_base64);
    std::printf("  percent     %6.2f GB/s %9.4f ms\n", rate(text.size(), t_percent), 1e3 * t_percent);
    std::printf("  HMAC-SHA1   %6.2f GB/s %9.4f ms\n", rate(text.size(), t_hmac), 1e3 * t_hmac);
    std::printf("  AES-128-GCM %6.2f GB/s %9.4f ms\n", rate(body, t_aes), 1e3 * t_aes);
    std::printf("  loopback    %6.2f GB/s %9.4f ms\n", rate(body, t_tcp), 1e3 * t_tcp);
    std::printf("floor, one core: %.4f ms (encoding steps alone: %.4f ms)\n", 1e3 * floor, 1e3 * encode_floor);

    // The library's streamed body, first look and sending pass, into memory.
    OmbrelDictraConfig config{"AKIDfloor", "floor-key", "16k", "1", "wav"};
    std::vector<char> sink(std::size_t{2} << 20);
    std::vector<double> walls, cpus;
    for (int r = 0; r < std::max(o.runs, 3); ++r) {
        int calls = 0;
        const double cpu0 = cpu_seconds();
        const auto start = Clock::now();
        do {
            ombrel_dictra::internal::StreamedFileBody streamed;
            streamed.set_encoding_threads(o.threads);
            if (streamed.prepare(config, "127.0.0.1:1", path, 1700000000, "floorAudioKey123")) return 2;
            while (streamed.read(sink.data(), sink.size()) != 0) {
            }
            ++calls;
        } while (seconds_since(start) < 0.1);
        walls.push_back(seconds_since(start) / calls);
        cpus.push_back((cpu_seconds() - cpu0) / calls);
    }
    std::sort(walls.begin(), walls.end());
    std::sort(cpus.begin(), cpus.end());
    const double body_wall = walls[walls.size() / 2], body_cpu = cpus[cpus.size() / 2];
    std::printf(
        "library, streamed body (encoding steps): wall %.4f ms = %.3fx, CPU %.4f ms = %.3fx the floor's %.4f ms\n",
        1e3 * body_wall, body_wall / encode_floor, 1e3 * body_cpu, body_cpu / encode_floor, 1e3 * encode_floor);

    const char* host = std::getenv("OMBREL_DICTRA_HOST");
    const char* id = std::getenv("OMBREL_SECRET_ID");
    const char* secret = std::getenv("OMBREL_SECRET_KEY");
    if (host != nullptr && id != nullptr && secret != nullptr) {
        OmbrelDictraApi client;
        client.SetMessageSink({});
        client.SetServiceHost(host);
        if (const char* ca = std::getenv("OMBREL_CA_BUNDLE")) client.SetCaBundle(ca);
        client.SetEncodingThreads(o.threads);
        client.SetOmbrelConfig(id, secret, "16k", "1", "wav");
        if (!client.Submit(path).ok()) {
            std::printf("Submit failed\n");
            return 2;
        }
        std::vector<double> w, c;
        for (int r = 0; r < o.runs; ++r) {
            const double cpu0 = cpu_seconds();
            const auto start = Clock::now();
            for (int i = 0; i < o.submissions; ++i)
                if (!client.Submit(path).ok()) return 2;
            w.push_back(seconds_since(start) / o.submissions);
            c.push_back((cpu_seconds() - cpu0) / o.submissions);
        }
        std::sort(w.begin(), w.end());
        std::sort(c.begin(), c.end());
        const double wall = w[w.size() / 2], cpu = c[c.size() / 2];
        std::printf("library, Submit to %s: wall %.4f ms = %.3fx, CPU %.4f ms = %.3fx the floor (%.3f .. %.3f)\n", host,
                    1e3 * wall, wall / floor, 1e3 * cpu, cpu / floor, c.front() / floor, c.back() / floor);
    }
    std::remove(path.c_str());
    return 0;
}
