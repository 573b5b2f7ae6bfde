// The file-mode body from one open file or from bytes in memory: a first
// look that signs and measures, a sending pass that checks and emits, and
// both worked on by a few threads when the recording is large.
#include "internal/streamed_body.h"

#include <sys/stat.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base64_encoding.h"
#include "encrypt.h"
#include "internal/chunk_pipeline.h"
#include "internal/recording.h"
#include "internal/request_body.h"
#include "internal/signing.h"
#include "internal/unique_fd.h"
#include "percent_encoding.h"

namespace ombrel_dictra {
namespace internal {

namespace {

using ombrel_encrypt_detail::base64_encode_to;
using ombrel_encrypt_detail::base64_length;
using ombrel_encrypt_detail::percent_encode_append;
using ombrel_encrypt_detail::percent_encode_to;
using ombrel_encrypt_detail::percent_encoded_length;

// Bytes of the recording handled at a time: a multiple of 3, so that each
// chunk's base64 has no padding and the chunks' texts join into the whole
// recording's text.
constexpr std::size_t kChunkBytes = 3 * (std::size_t{1} << 19);  // 1.5 MiB
static_assert(kChunkBytes % 3 == 0, "a chunk must be a whole number of base64 groups");

// Recordings of fewer chunks are done on the calling thread alone: threads
// would cost more than they save.
constexpr std::uint64_t kParallelFromChunks = 4;
// The HMAC takes about one encoder's output; a few more keep it and the
// sending thread busy.
constexpr unsigned kMostWorkers = 4;

constexpr char kChangedText[] = "the file changed while it was read!\n";
constexpr char kNoMemoryText[] = "not enough memory for the file!\n";

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using Mac = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// The HMAC implementation, fetched once: a fetch per submission costs a
// look-up in OpenSSL's locked store.
EVP_MAC* hmac_algorithm() {
    static const Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    return mac.get();
}

// HMAC-SHA1 fed piece by piece; holds the key only while it lives.
class IncrementalHmac {
public:
    bool start(const std::string& key) {
        if (hmac_algorithm() == nullptr) return false;
        ctx_.reset(EVP_MAC_CTX_new(hmac_algorithm()));
        if (!ctx_) return false;
        char digest_name[] = "SHA1";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                     OSSL_PARAM_construct_end()};
        // data() is never null, so an empty key is set as an empty key.
        return EVP_MAC_init(ctx_.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1;
    }
    bool feed(const char* p, std::size_t n) {
        return EVP_MAC_update(ctx_.get(), reinterpret_cast<const unsigned char*>(p), n) == 1;
    }
    bool feed(const std::string& s) { return feed(s.data(), s.size()); }
    bool finish(unsigned char (&mac)[20]) {
        std::size_t len = 0;
        return EVP_MAC_final(ctx_.get(), mac, &len, sizeof mac) == 1 && len == sizeof mac;
    }

private:
    MacCtx ctx_;
};

// A 64-bit fingerprint of one chunk, to tell whether the sending pass read
// the bytes the first look signed. It guards against a file changed in
// between, not against an adversary (who could as well change the file
// before the first look), so it need not be cryptographic; four independent
// multiply-rotate lanes run at memory speed.
class ContentDigest {
public:
    static std::uint64_t of(const unsigned char* p, std::size_t n) {
        std::uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
        std::uint64_t h = n;
        for (; n >= 32; p += 32, n -= 32) {
            for (int i = 0; i < 4; ++i) {
                std::uint64_t word;
                std::memcpy(&word, p + 8 * i, sizeof word);
                lanes[i] = round(lanes[i], word);
            }
        }
        for (std::uint64_t lane : lanes) h = mix(h ^ round(0, lane));
        for (std::size_t i = 0; i < n; ++i) h = mix(h ^ (p[i] * kPrime1));
        return h;
    }

private:
    static constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
    static constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;

    static std::uint64_t rotl(std::uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
    static std::uint64_t round(std::uint64_t lane, std::uint64_t word) {
        return rotl(lane + word * kPrime2, 31) * kPrime1;
    }
    static std::uint64_t mix(std::uint64_t h) {
        h ^= h >> 33;
        h *= kPrime2;
        h ^= h >> 29;
        h *= kPrime1;
        return h ^ (h >> 32);
    }
};

// True when the file holds a byte at offset (or cannot tell): it grew.
bool has_byte_at(int fd, std::uint64_t offset) {
    unsigned char extra = 0;
    return pread_fully(fd, &extra, 1, offset) != 0;
}

bool same_mtime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// strerror for worker threads: std::error_code's text is thread-safe.
std::string reason_of(int error) { return std::error_code(error, std::generic_category()).message(); }

// Where the recording's bytes come from: an open file, or memory.
struct Source {
    int fd = -1;
    const unsigned char* memory = nullptr;
    std::uint64_t size = 0;

    std::uint64_t chunks() const { return (size + kChunkBytes - 1) / kChunkBytes; }
    std::size_t chunk_size(std::uint64_t index) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, size - index * kChunkBytes));
    }
    // Points slot.bytes at chunk index: the memory itself, or the chunk read
    // into slot.raw. False, with slot.error set, when it cannot be read whole.
    bool load(std::uint64_t index, ChunkSlot& slot) const {
        const std::size_t want = chunk_size(index);
        slot.byte_count = want;
        slot.error.clear();
        if (memory != nullptr) {
            slot.bytes = memory + index * kChunkBytes;
            return true;
        }
        slot.raw.reserve(want);
        errno = 0;
        const long long got = pread_fully(fd, slot.raw.data(), want, index * kChunkBytes);
        slot.bytes = slot.raw.bytes();
        if (got < 0) {
            slot.error = "read failed: " + reason_of(errno);
            return false;
        }
        if (static_cast<std::size_t>(got) != want) {
            slot.error = "it ended early";
            return false;
        }
        return true;
    }
};

// The worker count for a recording of chunks chunks under a caller's limit.
unsigned workers_for(std::uint64_t chunks, int limit) {
    if (limit == 0 || chunks < kParallelFromChunks) return 0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned workers = std::min(kMostWorkers, cores > 1 ? cores - 1 : 1);
    if (limit > 0) workers = std::min(workers, static_cast<unsigned>(limit));
    return static_cast<unsigned>(std::min<std::uint64_t>(workers, chunks - 1));
}

}  // namespace

struct StreamedFileBody::State {
    enum class Phase { Prefix, Data, Suffix, Done, Failed };

    // What prepare() found. The body is head + Data's encoded value + tail.
    bool prepared = false;
    std::string path;  // empty for a recording in memory
    UniqueFd file;
    struct stat file_stat {};
    Source source;
    unsigned workers = 0;
    std::string head;
    std::string tail;
    std::uint64_t encoded_data_length = 0;
    // Per chunk, from the first look.
    std::vector<std::uint64_t> digests;
    std::vector<std::size_t> encoded_lengths;
    // A recording of one chunk keeps the first look's bytes and text: the
    // sending pass reads the file again, compares, and sends this text.
    KeptBuffer single_raw;
    KeptBuffer single_text;

    // Where read() stands.
    Phase phase = Phase::Prefix;
    std::size_t text_at = 0;        // in head or tail
    std::uint64_t chunks_sent = 0;  // chunks whose text is out
    std::unique_ptr<ChunkPipeline> pipeline;
    const char* chunk_text = nullptr;  // the current chunk's text, or null
    std::size_t chunk_length = 0;
    std::size_t chunk_at = 0;

    MaybeFailure failure;

    bool single_chunk() const { return source.chunks() == 1; }

    void start_over() {
        pipeline.reset();
        phase = Phase::Prefix;
        text_at = 0;
        chunks_sent = 0;
        chunk_text = nullptr;
        chunk_length = chunk_at = 0;
        failure.reset();
    }

    MaybeFailure prepare(const OmbrelDictraConfig& config, const std::string& source_type, const std::string& host,
                         std::int64_t timestamp, const std::string& usrAudioKey);
    MaybeFailure first_look(const std::string& sign_head, const std::string& sign_tail, const std::string& key,
                            unsigned char (&mac)[20]);
    void send_work(std::uint64_t index, ChunkSlot& slot) const;
    bool start_data();
    bool next_chunk();
    bool file_unchanged_at_end();
    bool changed(const std::string& why) {
        failure = file_failure(kChangedText, path, why);
        phase = Phase::Failed;
        chunk_text = nullptr;
        pipeline.reset();
        return false;
    }
};

MaybeFailure StreamedFileBody::State::prepare(const OmbrelDictraConfig& config, const std::string& source_type,
                                              const std::string& host, std::int64_t timestamp,
                                              const std::string& usrAudioKey) {
    // The same map as make_request_body's, built by the same builder with
    // Data's value left out: only that value is streamed.
    ParamMap params = common_params(config, source_type, timestamp, usrAudioKey);
    params.emplace("DataLen", std::to_string(source.size));
    params.emplace("Data", std::string());
    FormText form;
    build_form(std::move(params), host, "Data", form);

    if (!sign_string_fits(form.sign_head.size() + base64_length(source.size) + form.sign_tail.size(),
                          config.SecretKey.size()))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText,
                            "the sign string is too long for the HMAC");

    unsigned char mac[20];
    if (MaybeFailure failed = first_look(form.sign_head, form.sign_tail, config.SecretKey, mac)) return failed;
    head = std::move(form.body_head);
    tail = std::move(form.body_tail);
    const std::string signature = base64_encode(mac, sizeof mac);
    tail += "&Signature=";
    percent_encode_append(signature.data(), signature.size(), tail);
    return std::nullopt;
}

// The first look: base64 of every chunk into the HMAC between the sign
// string's two ends (in order, on this thread), each chunk's encoded length
// and fingerprint (on the workers when there are any).
MaybeFailure StreamedFileBody::State::first_look(const std::string& sign_head, const std::string& sign_tail,
                                                 const std::string& key, unsigned char (&mac)[20]) {
    IncrementalHmac hmac;
    if (!hmac.start(key) || !hmac.feed(sign_head))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC cannot be set up");

    const std::uint64_t chunks = source.chunks();
    digests.assign(static_cast<std::size_t>(chunks), 0);
    encoded_lengths.assign(static_cast<std::size_t>(chunks), 0);
    const Source& from = source;
    const bool from_file = path.size() != 0;
    KeptBuffer& text = single_text;
    ChunkPipeline look(chunks, workers, [&from, from_file, chunks, &text](std::uint64_t index, ChunkSlot& slot) {
        if (!from.load(index, slot)) return;
        if (from_file && chunks != 1) slot.digest = ContentDigest::of(slot.bytes, slot.byte_count);
        slot.base64.reserve(base64_length(slot.byte_count));
        slot.base64_length = static_cast<std::size_t>(
            base64_encode_to(slot.bytes, slot.byte_count, slot.base64.data()) - slot.base64.data());
        if (chunks == 1) {
            // The one chunk's text is kept whole: encoded at once into room
            // for the worst case, which also gives its length.
            text.reserve(3 * slot.base64_length);
            slot.encoded_length = static_cast<std::size_t>(
                percent_encode_to(slot.base64.data(), slot.base64_length, text.data()) - text.data());
        } else {
            slot.encoded_length = percent_encoded_length(slot.base64.data(), slot.base64_length);
        }
    });
    encoded_data_length = 0;
    for (std::uint64_t index = 0; index < chunks; ++index) {
        ChunkSlot& slot = look.next();
        if (!slot.error.empty())
            return file_failure("the file cannot be read whole!\n", path,
                                slot.error == "it ended early" ? "early end of file" : slot.error);
        if (!hmac.feed(slot.base64.data(), slot.base64_length))
            return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC failed");
        digests[static_cast<std::size_t>(index)] = slot.digest;
        encoded_lengths[static_cast<std::size_t>(index)] = slot.encoded_length;
        encoded_data_length += slot.encoded_length;
        if (chunks == 1 && from_file) std::swap(single_raw, slot.raw);
        look.release();
    }
    // A file that grew after its size was taken would be sent cut short.
    if (from_file && has_byte_at(file.get(), source.size))
        return file_failure(kChangedText, path, "it grew while it was read");
    if (!hmac.feed(sign_tail) || !hmac.finish(mac))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC failed");
    return std::nullopt;
}

// One chunk of the sending pass: read again, compared with the first look,
// encoded. Runs on a worker, or on read()'s thread.
void StreamedFileBody::State::send_work(std::uint64_t index, ChunkSlot& slot) const {
    if (!source.load(index, slot)) return;
    const bool from_file = !path.empty();
    if (single_chunk()) {
        // The kept text is sent; a file's bytes only have to be the same.
        if (from_file && std::memcmp(slot.bytes, single_raw.data(), slot.byte_count) != 0)
            slot.error = "its content differs from the signed content";
        return;
    }
    if (from_file && ContentDigest::of(slot.bytes, slot.byte_count) != digests[static_cast<std::size_t>(index)]) {
        slot.error = "its content differs from the signed content";
        return;
    }
    slot.base64.reserve(base64_length(slot.byte_count));
    slot.base64_length = static_cast<std::size_t>(base64_encode_to(slot.bytes, slot.byte_count, slot.base64.data()) -
                                                  slot.base64.data());
    const std::size_t expected = encoded_lengths[static_cast<std::size_t>(index)];
    // At most the counted length is ever written: equal bytes give equal
    // text, and a difference here is our own fault.
    if (percent_encoded_length(slot.base64.data(), slot.base64_length) != expected) {
        slot.error = "the encoded length differs from the signed length";
        return;
    }
    slot.encoded.reserve(expected);
    slot.encoded_length = static_cast<std::size_t>(
        percent_encode_to(slot.base64.data(), slot.base64_length, slot.encoded.data()) - slot.encoded.data());
}

// The sending pass begins: a file must still look as the first look left it.
bool StreamedFileBody::State::start_data() {
    if (!path.empty()) {
        struct stat now {};
        if (::fstat(file.get(), &now) != 0) return changed("fstat failed: " + system_reason());
        if (now.st_size != file_stat.st_size)
            return changed("its size went from " + std::to_string(file_stat.st_size) + " to " +
                           std::to_string(now.st_size) + " bytes");
        if (!same_mtime(now, file_stat)) return changed("its modification time changed");
    }
    phase = Phase::Data;
    const std::uint64_t chunks = source.chunks();
    if (chunks == 0) return file_unchanged_at_end();
    pipeline = std::make_unique<ChunkPipeline>(
        chunks, workers, [this](std::uint64_t index, ChunkSlot& slot) { send_work(index, slot); });
    return true;
}

// After the last chunk was read and before its text goes out: a file must
// have ended where it did and kept its size and modification time.
bool StreamedFileBody::State::file_unchanged_at_end() {
    if (path.empty()) return true;
    if (has_byte_at(file.get(), source.size)) return changed("it grew");
    struct stat now {};
    if (::fstat(file.get(), &now) != 0) return changed("fstat failed: " + system_reason());
    if (now.st_size < file_stat.st_size) return changed("it ended early");
    if (!same_mtime(now, file_stat)) return changed("its modification time changed");
    return true;
}

// The next chunk's text, checked before a byte of it is emitted.
bool StreamedFileBody::State::next_chunk() {
    ChunkSlot& slot = pipeline->next();
    if (!slot.error.empty()) return changed(slot.error);
    if (chunks_sent + 1 == source.chunks() && !file_unchanged_at_end()) return false;
    if (single_chunk()) {
        chunk_text = single_text.data();
        chunk_length = static_cast<std::size_t>(encoded_data_length);
    } else {
        chunk_text = slot.encoded.data();
        chunk_length = slot.encoded_length;
    }
    chunk_at = 0;
    return true;
}

namespace {
const MaybeFailure kNoState =
    make_failure(OmbrelDictraStatus::InternalError, kNoMemoryText, "the streamed body has no state");

// kNoState by value; when even that copy finds no memory, the same kind
// without its texts (empty strings need none).
MaybeFailure no_memory() noexcept {
    try {
        return kNoState;
    } catch (...) {
        MaybeFailure bare;
        bare.emplace();
        return bare;
    }
}
}  // namespace

StreamedFileBody::StreamedFileBody() {
    try {
        state_ = std::make_unique<State>();
    } catch (...) {
        // Every member reports kNoState until prepare() succeeds in making one.
    }
}

StreamedFileBody::~StreamedFileBody() = default;

void StreamedFileBody::set_encoding_threads(int limit) { encoding_threads_ = limit; }

MaybeFailure StreamedFileBody::prepare(const OmbrelDictraConfig& config, const std::string& host,
                                       const std::string& path, std::int64_t timestamp,
                                       const std::string& usrAudioKey) {
    try {
        state_ = std::make_unique<State>();
        State& s = *state_;
        MaybeFailure failed = check_file_uri(path);
        if (!failed) {
            s.path = path;
            // The checks, their order and their texts are read_recording's.
            failed = open_recording(path, s.file, s.file_stat);
        }
        if (!failed) {
            s.source.fd = s.file.get();
            s.source.size = static_cast<std::uint64_t>(s.file_stat.st_size);
            s.workers = workers_for(s.source.chunks(), encoding_threads_);
            failed = s.prepare(config, config.SourceType, host, timestamp, usrAudioKey);
        }
        if (failed) {
            s.file.reset();
            s.failure = failed;
            s.phase = State::Phase::Failed;
            return failed;
        }
        s.prepared = true;
        return std::nullopt;
    } catch (...) {
        state_.reset();
        return no_memory();
    }
}

MaybeFailure StreamedFileBody::prepare_audio(const OmbrelDictraConfig& config, const std::string& host,
                                             const std::string& audio, std::int64_t timestamp,
                                             const std::string& usrAudioKey) {
    try {
        state_ = std::make_unique<State>();
        State& s = *state_;
        MaybeFailure failed;
        if (audio.size() > kMaxRecordingBytes) {
            failed = make_failure(OmbrelDictraStatus::FileError, "the file is too large!\n",
                                  "the recording holds " + std::to_string(audio.size()) + " bytes");
        } else {
            s.source.memory = reinterpret_cast<const unsigned char*>(audio.data());
            s.source.size = audio.size();
            s.workers = workers_for(s.source.chunks(), encoding_threads_);
            failed = s.prepare(config, "1", host, timestamp, usrAudioKey);
        }
        if (failed) {
            s.failure = failed;
            s.phase = State::Phase::Failed;
            return failed;
        }
        s.prepared = true;
        return std::nullopt;
    } catch (...) {
        state_.reset();
        return no_memory();
    }
}

std::uint64_t StreamedFileBody::size() const {
    if (!state_ || !state_->prepared) return 0;
    return state_->head.size() + state_->encoded_data_length + state_->tail.size();
}

std::size_t StreamedFileBody::read(char* out, std::size_t n) {
    if (!state_) return 0;
    State& s = *state_;
    try {
        if (!s.prepared) {
            if (!s.failure)
                s.failure = make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the body was not prepared");
            s.phase = State::Phase::Failed;
            return 0;
        }
        std::size_t done = 0;
        while (done < n) {
            switch (s.phase) {
                case State::Phase::Prefix:
                case State::Phase::Suffix: {
                    const std::string& text = s.phase == State::Phase::Prefix ? s.head : s.tail;
                    const std::size_t take = std::min(n - done, text.size() - s.text_at);
                    std::memcpy(out + done, text.data() + s.text_at, take);
                    done += take;
                    s.text_at += take;
                    if (s.text_at < text.size()) break;
                    s.text_at = 0;
                    if (s.phase == State::Phase::Suffix)
                        s.phase = State::Phase::Done;
                    else if (!s.start_data())
                        return 0;
                    break;
                }
                case State::Phase::Data:
                    if (s.chunk_text != nullptr && s.chunk_at < s.chunk_length) {
                        const std::size_t take = std::min(n - done, s.chunk_length - s.chunk_at);
                        std::memcpy(out + done, s.chunk_text + s.chunk_at, take);
                        done += take;
                        s.chunk_at += take;
                    } else if (s.chunk_text != nullptr) {
                        // The chunk is out: its slot goes back to the workers.
                        s.chunk_text = nullptr;
                        s.pipeline->release();
                        ++s.chunks_sent;
                    } else if (s.chunks_sent == s.source.chunks()) {
                        s.pipeline.reset();
                        s.phase = State::Phase::Suffix;
                    } else if (!s.next_chunk()) {
                        return 0;
                    }
                    break;
                case State::Phase::Done:
                case State::Phase::Failed:
                    return done;
            }
        }
        return done;
    } catch (...) {
        s.pipeline.reset();
        s.failure = no_memory();
        s.phase = State::Phase::Failed;
        return 0;
    }
}

MaybeFailure StreamedFileBody::rewind() {
    if (!state_) return no_memory();
    State& s = *state_;
    try {
        if (!s.prepared) {
            if (!s.failure)
                s.failure = make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the body was not prepared");
            return s.failure;
        }
    } catch (...) {
        return no_memory();
    }
    // A failure of the last pass is forgotten: the next pass checks again.
    s.start_over();
    return std::nullopt;
}

const MaybeFailure& StreamedFileBody::failure() const { return state_ ? state_->failure : kNoState; }

}  // namespace internal
}  // namespace ombrel_dictra
