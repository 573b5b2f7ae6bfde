// Throughput of the encoders, the HMAC, the signing and the whole request
// build, each beside OpenSSL's own primitive on the same bytes, so that the
// ratios can be read off one run. Every figure is in bytes per second of the
// benchmark's input: the raw bytes for encoders and digests, the recording's
// size for the signing and the request build.
//
//   ombrel_bench                                   all sizes (1, 10, 100 MiB)
//   ombrel_bench --benchmark_filter='/1048576$'    the smallest size only
//
// Inputs are pseudo-random with a fixed seed and built once per size.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base64_encoding.h"
#include "encrypt.h"
#include "in_memory_body.h"
#include "internal/request_body.h"
#include "internal/streamed_body.h"

namespace {

using ombrel_dictra::internal::ParamMap;

constexpr std::int64_t kMiB = 1 << 20;

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1 * kMiB)->Arg(10 * kMiB)->Arg(100 * kMiB)->Unit(benchmark::kMillisecond);
}

const unsigned char* as_bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Random bytes of the given size, made once.
const std::string& random_bytes(std::size_t n) {
    static std::map<std::size_t, std::string> cache;
    auto found = cache.find(n);
    if (found != cache.end()) return found->second;
    std::mt19937_64 gen(0x0b5e55edULL + n);
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t word = gen();
        std::memcpy(&bytes[i], &word, std::min<std::size_t>(8, n - i));
    }
    return cache.emplace(n, std::move(bytes)).first->second;
}

// base64 of random_bytes(n), made by OpenSSL rather than by the code under test.
const std::string& random_base64(std::size_t n) {
    static std::map<std::size_t, std::string> cache;
    auto found = cache.find(n);
    if (found != cache.end()) return found->second;
    const std::string& raw = random_bytes(n);
    std::string text(4 * ((n + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&text[0]), as_bytes(raw), static_cast<int>(n));
    text.resize(static_cast<std::size_t>(written));
    return cache.emplace(n, std::move(text)).first->second;
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(per_iteration));
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// ---- base64 ---------------------------------------------------------------

void BM_base64_encode(benchmark::State& state) {
    const std::string& raw = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string text = base64_encode(as_bytes(raw), static_cast<unsigned int>(raw.size()));
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, raw.size());
}
BENCHMARK(BM_base64_encode)->Apply(sizes);

// OpenSSL's encoder into one buffer that stays mapped: the kernel alone.
void BM_EVP_EncodeBlock(benchmark::State& state) {
    const std::string& raw = random_bytes(static_cast<std::size_t>(state.range(0)));
    std::vector<unsigned char> out(4 * ((raw.size() + 2) / 3) + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.data(), as_bytes(raw), static_cast<int>(raw.size())));
        benchmark::ClobberMemory();
    }
    set_bytes(state, raw.size());
}
BENCHMARK(BM_EVP_EncodeBlock)->Apply(sizes);

// The same into a freshly allocated buffer each time, as a function returning
// a new string must: the difference is the cost of first-touching memory.
void BM_EVP_EncodeBlock_fresh_buffer(benchmark::State& state) {
    const std::string& raw = random_bytes(static_cast<std::size_t>(state.range(0)));
    const std::size_t out_size = 4 * ((raw.size() + 2) / 3) + 1;
    for (auto _ : state) {
        std::unique_ptr<unsigned char, FreeDeleter> out(static_cast<unsigned char*>(std::malloc(out_size)));
        if (!out) {
            state.SkipWithError("out of memory");
            break;
        }
        benchmark::DoNotOptimize(EVP_EncodeBlock(out.get(), as_bytes(raw), static_cast<int>(raw.size())));
        benchmark::ClobberMemory();
    }
    set_bytes(state, raw.size());
}
BENCHMARK(BM_EVP_EncodeBlock_fresh_buffer)->Apply(sizes);

// Decoding; bytes are the decoded bytes.
void BM_base64_decode(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::string& text = random_base64(n);
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        const int got = base64_decode(text, out.data());
        if (got != static_cast<int>(n)) {
            state.SkipWithError("base64_decode returned a wrong count");
            break;
        }
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}
BENCHMARK(BM_base64_decode)->Apply(sizes);

void BM_EVP_DecodeBlock(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const std::string& text = random_base64(n);
    std::vector<unsigned char> out(text.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), as_bytes(text), static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}
BENCHMARK(BM_EVP_DecodeBlock)->Apply(sizes);

// ---- percent-encoding -------------------------------------------------------

// base64 text, as the request's Data value: about 3% of its bytes are escaped.
// Bytes are the text's length.
void BM_urlEncode_base64_text(benchmark::State& state) {
    const std::string& text = random_base64(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string encoded = urlEncode(text);
        benchmark::DoNotOptimize(encoded.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, text.size());
}
BENCHMARK(BM_urlEncode_base64_text)->Apply(sizes);

// Random bytes: about three quarters are escaped.
void BM_urlEncode_random_bytes(benchmark::State& state) {
    const std::string& raw = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string encoded = urlEncode(raw);
        benchmark::DoNotOptimize(encoded.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, raw.size());
}
BENCHMARK(BM_urlEncode_random_bytes)->Apply(sizes);

// ---- digests and HMAC -------------------------------------------------------

void BM_EVP_Digest_SHA1(benchmark::State& state) {
    const std::string& raw = random_bytes(static_cast<std::size_t>(state.range(0)));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    for (auto _ : state) {
        if (EVP_Digest(raw.data(), raw.size(), md, &md_len, EVP_sha1(), nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(md);
    }
    set_bytes(state, raw.size());
}
BENCHMARK(BM_EVP_Digest_SHA1)->Apply(sizes);

void BM_str_sha1(benchmark::State& state) {
    const std::string& raw = random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string hex = str_sha1(raw);
        benchmark::DoNotOptimize(hex.data());
    }
    set_bytes(state, raw.size());
}
BENCHMARK(BM_str_sha1)->Apply(sizes);

void BM_sha1mac_encode(benchmark::State& state) {
    const std::string& raw = random_bytes(static_cast<std::size_t>(state.range(0)));
    const std::string key = "bench-hmac-key";
    unsigned char mac[25];
    for (auto _ : state) {
        unsigned int mac_len = sizeof mac;
        if (sha1mac_encode(key.data(), static_cast<unsigned int>(key.size()), raw.data(),
                           static_cast<unsigned int>(raw.size()), mac, mac_len) != 0) {
            state.SkipWithError("sha1mac_encode failed");
            break;
        }
        benchmark::DoNotOptimize(mac);
    }
    set_bytes(state, raw.size());
}
BENCHMARK(BM_sha1mac_encode)->Apply(sizes);

// ---- signing and the whole request ----------------------------------------

const std::string kHost = "localhost:8443";

ParamMap request_map(std::size_t recording_size) {
    return ParamMap{{"Action", "SentenceRecognition"},
                    {"Data", random_base64(recording_size)},
                    {"DataLen", std::to_string(recording_size)},
                    {"EngSerViceType", "8k"},
                    {"Nonce", "1700"},
                    {"ProjectId", "0"},
                    {"SecretId", "AKIDbenchmark0000000000000000000000"},
                    {"SourceType", "1"},
                    {"SubServiceType", "2"},
                    {"Timestamp", "1700000000"},
                    {"UsrAudioKey", "Ab3dEf7hIj1lMn5p"},
                    {"Version", "2018-05-22"},
                    {"VoiceFormat", "wav"}};
}

// formatSignString on a moved-in map and Sign on its result; the map's copy is
// made outside the timing. Bytes are the recording's size.
void BM_formatSignString_and_Sign(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const ParamMap prototype = request_map(n);
    const std::string key = "bench-secret";
    for (auto _ : state) {
        state.PauseTiming();
        ParamMap copy = prototype;
        state.ResumeTiming();
        std::string body;
        std::string signstr = ombrel_dictra::internal::formatSignString(std::move(copy), body, kHost);
        std::string sign = ombrel_dictra::internal::Sign(signstr, key);
        benchmark::DoNotOptimize(sign.data());
        benchmark::DoNotOptimize(body.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}
BENCHMARK(BM_formatSignString_and_Sign)->Apply(sizes);

// A recording on disk (in the page cache after its first read), removed at exit.
class RecordingFile {
public:
    explicit RecordingFile(std::size_t n) {
        char name[] = "/tmp/ombrel-bench-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) return;
        const std::string& raw = random_bytes(n);
        std::size_t done = 0;
        while (done < raw.size()) {
            const ssize_t put = ::write(fd, raw.data() + done, raw.size() - done);
            if (put <= 0) break;
            done += static_cast<std::size_t>(put);
        }
        ::close(fd);
        path_ = name;
        if (done != raw.size()) {
            ::unlink(name);
            path_.clear();
        }
    }
    ~RecordingFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The whole body built in memory, the streamed body's oracle (submissions
// stream a recording instead): read, encode, sign, finish the body. Bytes
// are the recording's size.
void BM_make_request_body(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    RecordingFile file(n);
    if (file.path().empty()) {
        state.SkipWithError("cannot write the recording file");
        return;
    }
    OmbrelDictraConfig config;
    config.SecretId = "AKIDbenchmark0000000000000000000000";
    config.SecretKey = "bench-secret";
    config.EngSerViceType = "8k";
    config.SourceType = "1";
    config.VoiceFormat = "wav";
    for (auto _ : state) {
        std::string body;
        if (ombrel_test::make_request_body(config, kHost, file.path(), 1700000000, "Ab3dEf7hIj1lMn5p", body)) {
            state.SkipWithError("make_request_body failed");
            break;
        }
        benchmark::DoNotOptimize(body.data());
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}
BENCHMARK(BM_make_request_body)->Apply(sizes);

// What a submission of a file does before TLS: the streamed body's first
// pass and sending pass, drained into a buffer; range(1) is the thread bound
// (-1 automatic, 0 none).
void BM_streamed_body(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    RecordingFile file(n);
    if (file.path().empty()) {
        state.SkipWithError("cannot write the recording file");
        return;
    }
    const OmbrelDictraConfig config{"AKIDbenchmark0000000000000000000000", "bench-secret", "8k", "1", "wav"};
    std::vector<char> out(std::size_t{2} << 20);
    for (auto _ : state) {
        ombrel_dictra::internal::StreamedBody body;
        body.set_encoding_threads(static_cast<int>(state.range(1)));
        if (body.prepare(config, kHost, file.path(), 1700000000, "Ab3dEf7hIj1lMn5p")) {
            state.SkipWithError("prepare failed");
            break;
        }
        while (body.read(out.data(), out.size()) != 0) {
        }
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}
BENCHMARK(BM_streamed_body)->ArgsProduct({{1 << 20, 160044, 64 << 20}, {-1, 0}})->UseRealTime();

// The body's one-pass base64 and percent-encoding (the kernel this CPU
// runs) over 64 recordings of different bytes in turn: one recording encoded
// again and again would let the CPU learn where its escapes fall.
void BM_base64_form_encode(benchmark::State& state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    constexpr int kRecordings = 64;
    std::vector<std::string> recordings(kRecordings, std::string(n, '\0'));
    std::mt19937_64 gen(n);
    for (std::string& bytes : recordings)
        for (char& c : bytes) c = static_cast<char>(gen());
    std::vector<char> text(ombrel_encrypt_detail::base64_length(n));
    std::vector<char> form(3 * text.size() + 8);
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string& bytes = recordings[next++ % kRecordings];
        benchmark::DoNotOptimize(
            ombrel_encrypt_detail::base64_form_encode_to(as_bytes(bytes), n, text.data(), form.data()));
        benchmark::ClobberMemory();
    }
    set_bytes(state, n);
}
BENCHMARK(BM_base64_form_encode)->Arg(160044)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
