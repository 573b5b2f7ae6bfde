// The file-mode body in two passes over one open file: the first signs and
// measures, the second emits, and both must see the same bytes.
#include "internal/streamed_body.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "encrypt.h"
#include "internal/dictra_internal.h"
#include "internal/unique_fd.h"
#include "percent_encoding.h"

namespace ombrel_dictra {
namespace internal {

namespace {

using ombrel_encrypt_detail::percent_encode_append;
using ombrel_encrypt_detail::percent_encode_to;
using ombrel_encrypt_detail::percent_encoded_length;

// Bytes of the file handled at a time: a multiple of 3, so that each chunk's
// base64 has no padding and the chunks' texts join into the file's text.
constexpr std::size_t kChunkBytes = 3 * (std::size_t{1} << 19);  // 1.5 MiB
static_assert(kChunkBytes % 3 == 0, "a chunk must be a whole number of base64 groups");

constexpr char kChangedText[] = "the file changed while it was read!";
constexpr char kNoMemoryText[] = "not enough memory for the file!";
constexpr char kUnsignedText[] = "the request cannot be signed!";

struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using Mac = std::unique_ptr<EVP_MAC, MacFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// True when the file holds a byte at offset (or cannot tell): it grew.
bool has_byte_at(int fd, std::uint64_t offset) {
    unsigned char extra = 0;
    return pread_fully(fd, &extra, 1, offset) != 0;
}

// A 64-bit fingerprint of everything fed since start(), to tell whether
// the second pass read the bytes the first one signed. It guards against a
// file changed in between, not against an adversary (who could as well
// change the file before the first pass), so it need not be cryptographic;
// four independent multiply-rotate lanes run at memory speed, where SHA-256
// cost a quarter of a large submission's time.
class ContentDigest {
public:
    bool start() {
        lanes_[0] = kPrime1 + kPrime2;
        lanes_[1] = kPrime2;
        lanes_[2] = 0;
        lanes_[3] = 0 - kPrime1;
        pending_size_ = 0;
        total_ = 0;
        return true;
    }
    bool feed(const unsigned char* p, std::size_t n) {
        if (n == 0) return true;  // p may be null then (an empty file's buffer)
        total_ += n;
        if (pending_size_ != 0) {
            const std::size_t take = std::min(n, sizeof pending_ - pending_size_);
            std::memcpy(pending_ + pending_size_, p, take);
            pending_size_ += take;
            p += take;
            n -= take;
            if (pending_size_ < sizeof pending_) return true;
            block(pending_);
            pending_size_ = 0;
        }
        for (; n >= kBlock; p += kBlock, n -= kBlock) block(p);
        std::memcpy(pending_, p, n);
        pending_size_ = n;
        return true;
    }
    bool finish(std::string& digest) {
        std::uint64_t h = total_;
        for (std::uint64_t lane : lanes_) h = mix(h ^ round(0, lane));
        for (std::size_t i = 0; i < pending_size_; ++i) h = mix(h ^ (pending_[i] * kPrime1));
        digest.assign(reinterpret_cast<const char*>(&h), sizeof h);
        return true;
    }

private:
    static constexpr std::size_t kBlock = 32;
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
    void block(const unsigned char* p) {
        for (int i = 0; i < 4; ++i) {
            std::uint64_t word;
            std::memcpy(&word, p + 8 * i, sizeof word);
            lanes_[i] = round(lanes_[i], word);
        }
    }

    std::uint64_t lanes_[4] = {};
    unsigned char pending_[kBlock] = {};
    std::size_t pending_size_ = 0;
    std::uint64_t total_ = 0;
};

// HMAC-SHA1 fed piece by piece; holds the key only while it lives.
class IncrementalHmac {
public:
    bool start(const std::string& key) {
        mac_.reset(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
        if (!mac_) return false;
        ctx_.reset(EVP_MAC_CTX_new(mac_.get()));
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
    Mac mac_;
    MacCtx ctx_;
};

bool same_mtime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

struct StreamedFileBody::State {
    enum class Phase { Prefix, Data, Suffix, Done, Failed };

    // What prepare() found. The body is head + Data's encoded value + tail;
    // without a file (URL mode) it is head alone.
    bool prepared = false;
    bool has_file = false;
    std::string path;
    UniqueFd file;
    struct stat file_stat {};
    std::uint64_t file_size = 0;
    std::uint64_t encoded_data_length = 0;
    std::string first_digest;
    std::string head;
    std::string tail;

    // Where read() stands.
    Phase phase = Phase::Prefix;
    std::size_t text_at = 0;         // in head or tail
    std::uint64_t file_at = 0;       // next file offset to read
    std::uint64_t data_emitted = 0;  // encoded Data bytes produced so far
    bool data_checked = false;       // the whole file was read and matched
    std::string encoded;             // the current chunk's encoded text
    // A file of one chunk keeps pass 1's encoded text: pass 2 still reads
    // and checks the bytes, and sends this text once they match.
    std::string single_chunk_text;
    bool single_chunk_loaded = false;  // pass 2 has read and digested it
    // The text read() emits in the Data phase.
    const std::string& chunk_text() const { return single_chunk_loaded ? single_chunk_text : encoded; }
    std::size_t encoded_at = 0;
    ContentDigest digest;
    std::vector<unsigned char> raw;

    MaybeFailure failure;

    void start_over() {
        phase = Phase::Prefix;
        text_at = 0;
        file_at = 0;
        data_emitted = 0;
        data_checked = false;
        encoded.clear();
        encoded_at = 0;
        single_chunk_loaded = false;
        failure.reset();
    }

    MaybeFailure prepare(const OmbrelDictraConfig& config, const std::string& host, std::int64_t timestamp,
                         const std::string& usrAudioKey);
    MaybeFailure sign_file(const std::string& sign_head, const std::string& sign_tail, const std::string& key,
                           unsigned char (&mac)[20]);
    bool enter_data();
    bool next_chunk();
    bool changed(const std::string& why) {
        failure = file_failure(kChangedText, path, why);
        phase = Phase::Failed;
        return false;
    }
};

MaybeFailure StreamedFileBody::State::prepare(const OmbrelDictraConfig& config, const std::string& host,
                                              std::int64_t timestamp, const std::string& usrAudioKey) {
    // The checks, their order and their texts are read_recording's.
    if (MaybeFailure failed = open_recording(path, file, file_stat)) return failed;
    file_size = static_cast<std::uint64_t>(file_stat.st_size);

    // The same map as build_request_body's; only Data's value is streamed,
    // and where its key sorts decides what goes before and after it.
    ParamMap params = common_params(config, config.SourceType, timestamp, usrAudioKey);
    params.emplace("DataLen", std::to_string(file_size));
    params.emplace("Data", std::string());

    std::string sign_head = "POST" + host + "/?";
    std::string sign_tail;
    bool after_data = false;
    for (const auto& entry : params) {
        std::string& sign = after_data ? sign_tail : sign_head;
        std::string& body = after_data ? tail : head;
        if (&entry != &*params.begin()) {
            sign += '&';
            body += '&';
        }
        sign += entry.first;
        sign += '=';
        body += entry.first;
        body += '=';
        if (entry.first == "Data") {
            after_data = true;
            continue;
        }
        sign += entry.second;
        percent_encode_append(entry.second.data(), entry.second.size(), body);
    }

    // Sign's limits, so that this body fails where the in-memory one does.
    const std::uint64_t base64_length = (file_size + 2) / 3 * 4;
    if (sign_head.size() + base64_length + sign_tail.size() > UINT_MAX ||
        config.SecretKey.size() > static_cast<std::size_t>(INT_MAX))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText,
                            "the sign string is too long for the HMAC");

    unsigned char mac[20];
    if (MaybeFailure failed = sign_file(sign_head, sign_tail, config.SecretKey, mac)) return failed;
    const std::string signature = base64_encode(mac, sizeof mac);
    tail += "&Signature=";
    percent_encode_append(signature.data(), signature.size(), tail);
    has_file = true;
    return std::nullopt;
}

// Pass 1: base64 of the file into the HMAC between the sign string's two
// ends; counts Data's encoded length and takes the content's digest.
MaybeFailure StreamedFileBody::State::sign_file(const std::string& sign_head, const std::string& sign_tail,
                                                const std::string& key, unsigned char (&mac)[20]) {
    IncrementalHmac hmac;
    if (!hmac.start(key) || !hmac.feed(sign_head))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC cannot be set up");
    if (!digest.start())
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the content digest cannot be set up");
    raw.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, file_size)));

    encoded_data_length = 0;
    for (std::uint64_t at = 0; at < file_size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, file_size - at));
        errno = 0;
        const long long got = pread_fully(file.get(), raw.data(), want, at);
        if (got < 0 || static_cast<std::size_t>(got) != want)
            return file_failure("the file cannot be read whole!", path,
                                got < 0 ? system_reason() : "early end of file");
        const std::string text = base64_encode(raw.data(), static_cast<unsigned int>(want));
        if (!digest.feed(raw.data(), want) || !hmac.feed(text))
            return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC or digest failed");
        if (want == file_size) {
            percent_encode_append(text.data(), text.size(), single_chunk_text);
            encoded_data_length += single_chunk_text.size();
        } else {
            encoded_data_length += percent_encoded_length(text.data(), text.size());
        }
        at += want;
    }
    // A file that grew after its size was taken would be sent cut short.
    if (has_byte_at(file.get(), file_size)) return file_failure(kChangedText, path, "it grew while it was read");
    if (!hmac.feed(sign_tail) || !hmac.finish(mac) || !digest.finish(first_digest))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC or digest failed");
    return std::nullopt;
}

// Pass 2 begins: the file must still look as pass 1 left it.
bool StreamedFileBody::State::enter_data() {
    struct stat now {};
    if (::fstat(file.get(), &now) != 0) return changed("fstat failed: " + system_reason());
    if (now.st_size != file_stat.st_size)
        return changed("its size went from " + std::to_string(file_stat.st_size) + " to " +
                       std::to_string(now.st_size) + " bytes");
    if (!same_mtime(now, file_stat)) return changed("its modification time changed");
    if (!digest.start()) return changed("the content digest cannot be set up");
    phase = Phase::Data;
    return true;
}

// Reads, digests and encodes the next chunk. After the last one, and before
// its text is emitted, the file must have ended and matched pass 1's digest.
bool StreamedFileBody::State::next_chunk() {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkBytes, file_size - file_at));
    errno = 0;
    const long long got = pread_fully(file.get(), raw.data(), want, file_at);
    if (got < 0) return changed("read failed: " + system_reason());
    if (static_cast<std::size_t>(got) != want) return changed("it ended early");
    if (!digest.feed(raw.data(), want)) return changed("the content digest failed");
    file_at += want;

    encoded.clear();
    encoded_at = 0;
    if (want != 0 && want == file_size) {
        // Sent only once the checks below have found the bytes unchanged.
        single_chunk_loaded = true;
        data_emitted += single_chunk_text.size();
    } else if (want != 0) {
        const std::string text = base64_encode(raw.data(), static_cast<unsigned int>(want));
        encoded.resize(percent_encoded_length(text.data(), text.size()));
        percent_encode_to(text.data(), text.size(), &encoded[0]);
        data_emitted += encoded.size();
    }

    if (file_at < file_size) return true;
    if (has_byte_at(file.get(), file_size)) return changed("it grew");
    std::string second_digest;
    if (!digest.finish(second_digest)) return changed("the content digest failed");
    if (second_digest != first_digest) return changed("its content differs from the signed content");
    // Equal content gives equal text; a difference here is our own fault.
    if (data_emitted != encoded_data_length) return changed("the encoded length differs from the signed length");
    data_checked = true;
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

MaybeFailure StreamedFileBody::prepare(const OmbrelDictraConfig& config, const std::string& host,
                                       const std::string& path, std::int64_t timestamp,
                                       const std::string& usrAudioKey) {
    try {
        state_ = std::make_unique<State>();
        State& s = *state_;
        MaybeFailure failed;
        if (path.empty()) {
            failed = empty_file_uri();
        } else if (config.SourceType == "0") {
            // URL mode has no file to stream: the in-memory body is small.
            failed = make_request_body(config, host, path, timestamp, usrAudioKey, s.head);
        } else {
            s.path = path;
            failed = s.prepare(config, host, timestamp, usrAudioKey);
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
                    if (s.phase == State::Phase::Suffix || !s.has_file)
                        s.phase = State::Phase::Done;
                    else if (!s.enter_data())
                        return 0;
                    break;
                }
                case State::Phase::Data:
                    if (s.encoded_at < s.chunk_text().size()) {
                        const std::string& text = s.chunk_text();
                        const std::size_t take = std::min(n - done, text.size() - s.encoded_at);
                        std::memcpy(out + done, text.data() + s.encoded_at, take);
                        done += take;
                        s.encoded_at += take;
                    } else if (s.data_checked) {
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
