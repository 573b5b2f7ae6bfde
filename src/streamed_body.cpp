// The file-mode body from one open file or from bytes in memory: a first
// pass that signs and measures, a sending pass that checks and emits, and
// both worked on by a few threads when the recording is large.
#include "internal/streamed_body.h"

#include <sys/stat.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base64_encoding.h"
#include "encrypt.h"
#include "internal/audio_key.h"
#include "internal/cancel.h"
#include "internal/chunk_pipeline.h"
#include "internal/content_digest.h"
#include "internal/incremental_hmac.h"
#include "internal/recording.h"
#include "internal/request_body.h"
#include "internal/signing.h"
#include "ombrel_files/positioned_read.h"
#include "ombrel_files/unique_fd.h"
#include "percent_encoding.h"

namespace ombrel_dictra {
namespace internal {

namespace {

using ombrel_encrypt_detail::base64_encode_to;
using ombrel_encrypt_detail::base64_form_encode_to;
using ombrel_encrypt_detail::base64_length;
using ombrel_encrypt_detail::percent_encoded_length;

// Bytes of the recording handled at a time: a multiple of 3, so that each
// chunk's base64 has no padding and the chunks' texts join into the whole
// recording's text.
constexpr std::size_t kChunkBytes = 3 * (std::size_t{1} << 19);  // 1.5 MiB
// With workers the pieces are smaller, so that the slots in flight (each
// with the bytes, their text and the encoded text) stay a few MiB in all.
constexpr std::size_t kWorkerChunkBytes = kChunkBytes / 4;
static_assert(kChunkBytes % 3 == 0 && kWorkerChunkBytes % 3 == 0, "a chunk must be a whole number of base64 groups");
// A chunk's percent-encoded text takes at most three bytes a character, and
// its encoder needs kFormSlack bytes of room beyond that worst case (it
// writes past the text's end, within that room).
constexpr std::size_t kFormRoom = 3;
constexpr std::size_t kFormSlack = 8;

// Recordings of fewer chunks are done on the calling thread alone: threads
// would cost more than they save.
constexpr std::uint64_t kParallelFromChunks = 4;
// The HMAC takes about one portable encoder's output; a few more keep it
// and the sending thread busy.
constexpr unsigned kMostWorkers = 4;

constexpr char kChangedText[] = "the file changed while it was read!";
constexpr char kNoMemoryText[] = "not enough memory for the file!";

// True when the file holds a byte at offset (or cannot tell): it grew.
bool has_byte_at(int fd, std::uint64_t offset) {
    unsigned char extra = 0;
    const files::ReadResult got = files::pread_up_to(fd, &extra, 1, offset);
    return got.bytes != 0 || got.error != 0;
}

bool same_mtime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Where the recording's bytes come from: an open file, or memory.
struct Source {
    int fd = -1;
    const unsigned char* memory = nullptr;
    std::uint64_t size = 0;

    std::size_t chunk_bytes = kChunkBytes;

    std::uint64_t chunks() const { return (size + chunk_bytes - 1) / chunk_bytes; }
    std::size_t chunk_size(std::uint64_t index) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(chunk_bytes, size - index * chunk_bytes));
    }
    // Points slot.bytes at chunk index: the memory itself, or the chunk read
    // into slot.raw. False, with slot.error set, when it cannot be read whole.
    bool load(std::uint64_t index, ChunkSlot& slot) const {
        const std::size_t want = chunk_size(index);
        slot.byte_count = want;
        slot.error.clear();
        if (memory != nullptr) {
            slot.bytes = memory + index * chunk_bytes;
            return true;
        }
        slot.raw.reserve(want);
        const files::ReadResult got = files::pread_up_to(fd, slot.raw.data(), want, index * chunk_bytes);
        slot.bytes = slot.raw.bytes();
        if (got.error != 0) {
            slot.error = "read failed: " + system_reason(got.error);
            return false;
        }
        if (got.bytes != want) {
            slot.error = "it ended early";
            return false;
        }
        return true;
    }
};

// The encoders that keep the HMAC (and TLS) fed: an AVX-512 encoder makes
// the text faster than HMAC-SHA1 hashes it, yet one alone leaves the HMAC
// waiting now and then, and more than two cost CPU without saving time; the
// portable ones are about as fast as the HMAC, so a few. The figures:
// bench/README.md, "AVX-512 encoders, and dictra's CPU per file beside the
// floor".
unsigned most_encoders() {
#if defined(OMBREL_AVX512_DISPATCH)
    if (ombrel_encrypt_detail::cpu_has_avx512_kernels()) return 2;
#endif
    return kMostWorkers;
}

// The encoding workers for a recording of chunks chunks under a caller's
// limit on threads (negative: none given). In one pass the HMAC takes one of
// the threads when there are two or more.
unsigned workers_for(std::uint64_t chunks, int limit, bool one_pass) {
    if (limit == 0 || chunks < kParallelFromChunks) return 0;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    unsigned workers = std::min(most_encoders(), cores > 1 ? cores - 1 : 1);
    if (limit > 0) workers = std::min(workers, static_cast<unsigned>(one_pass && limit >= 2 ? limit - 1 : limit));
    return static_cast<unsigned>(std::min<std::uint64_t>(workers, chunks - 1));
}

}  // namespace

struct StreamedBody::State {
    enum class Phase { Prefix, Data, Suffix, Done, Failed };

    // What prepare() found. The body is head + Data's encoded value + tail.
    bool prepared = false;
    std::string path;  // empty for a recording in memory
    files::UniqueFd file;
    struct stat file_stat {};
    Source source;
    unsigned workers = 0;
    bool hmac_thread = false;  // one pass with workers: the HMAC on a thread of its own
    std::string audio_key;     // the key the body carries (in one pass: the last pass's)
    std::string head;
    std::string tail;
    std::uint64_t encoded_data_length = 0;
    // Per chunk, from the first pass.
    std::vector<std::uint64_t> digests;
    std::vector<std::size_t> encoded_lengths;
    // A recording of one chunk keeps the first pass's bytes and text: the
    // sending pass reads the file again, compares, and sends this text.
    KeptBuffer single_raw;
    KeptBuffer single_text;

    // One pass (a drawn key and more than one chunk): the sending pass feeds
    // the HMAC, and the tail is made at the end, with a key drawn so that the
    // signature has no character to escape, so its length is known first.
    bool one_pass = false;
    std::string secret_key;
    std::string host;
    ParamMap params;  // Data empty; UsrAudioKey set per draw
    std::string sign_head;
    std::size_t tail_length = 0;
    IncrementalHmac hmac;
    bool hmac_failed = false;  // written by the serial stage, read after finish_serial()

    // Where read() stands.
    Phase phase = Phase::Prefix;
    std::size_t text_at = 0;        // in head or tail
    std::uint64_t chunks_sent = 0;  // chunks whose text is out
    std::unique_ptr<ChunkPipeline> pipeline;
    const char* chunk_text = nullptr;  // the current chunk's text, or null
    std::size_t chunk_length = 0;
    std::size_t chunk_at = 0;

    MaybeFailure failure;
    const CancelSignal* cancel = nullptr;  // asked between the first pass's chunks

    ~State() {
        pipeline.reset();
        if (!secret_key.empty()) OPENSSL_cleanse(&secret_key[0], secret_key.size());
    }

    bool single_chunk() const { return source.chunks() == 1; }

    bool cancel_requested() const { return cancel != nullptr && cancel->requested(); }
    static Failure cancelled_in_first_pass() {
        return make_failure(OmbrelDictraStatus::Cancelled, kCancelledText,
                            "Cancel was called while the recording was read");
    }

    void start_over() {
        pipeline.reset();
        phase = Phase::Prefix;
        text_at = 0;
        chunks_sent = 0;
        chunk_text = nullptr;
        chunk_length = chunk_at = 0;
        hmac_failed = false;
        failure.reset();
    }

    MaybeFailure prepare(const OmbrelDictraConfig& config, const std::string& source_type, const std::string& host,
                         std::int64_t timestamp, const std::string* usrAudioKey, int thread_limit);
    MaybeFailure signing_pass(const std::string& sign_head, const std::string& sign_tail, const std::string& key,
                              unsigned char (&mac)[20]);
    MaybeFailure counting_pass();
    MaybeFailure run_first_pass(ChunkPipeline::Work work, const std::function<MaybeFailure(ChunkSlot&)>& also);
    void send_work(std::uint64_t index, ChunkSlot& slot) const;
    bool start_data();
    bool next_chunk();
    bool file_unchanged_at_end();
    bool make_one_pass_tail();
    bool changed(const std::string& why) { return fail(file_failure(kChangedText, path, why)); }
    bool fail(Failure why) {
        failure = std::move(why);
        phase = Phase::Failed;
        chunk_text = nullptr;
        pipeline.reset();
        return false;
    }
};

namespace {
// A key for sizing the tail before the real one is drawn: every drawn key
// has its 16 letters and digits, which percent-encoding keeps.
constexpr char kKeyPlaceholder[] = "0000000000000000";
// "%3D" for the pad and 27 characters that need no escape.
constexpr std::size_t kPlainSignatureLength = 27 + 3;
// Draws until the signature has nothing to escape; each succeeds with
// probability (62/64)^26, about 0.44, so 100 all fail about once in 1e25.
constexpr int kMostKeyDraws = 100;

}  // namespace

MaybeFailure StreamedBody::State::prepare(const OmbrelDictraConfig& config, const std::string& source_type,
                                          const std::string& to_host, std::int64_t timestamp,
                                          const std::string* usrAudioKey, int thread_limit) {
    one_pass = usrAudioKey == nullptr && source.chunks() > 1;
    workers = workers_for(source.chunks(), thread_limit, one_pass);
    if (workers > 0) source.chunk_bytes = kWorkerChunkBytes;
    hmac_thread = one_pass && workers > 0 && thread_limit != 1;
    if (usrAudioKey != nullptr) {
        audio_key = *usrAudioKey;
    } else if (!one_pass) {
        char key[kAudioKeyLength + 1] = {0};
        if (MaybeFailure failed = draw_audio_key(key)) return failed;
        audio_key = key;
    }

    // The map every body starts from (common_params), with Data's value
    // left out: only that value is streamed.
    params = common_params(config, source_type, timestamp, one_pass ? std::string(kKeyPlaceholder) : audio_key);
    params.emplace("DataLen", std::to_string(source.size));
    params.emplace("Data", std::string());
    FormText form;
    build_form(params, to_host, "Data", form);

    if (!sign_string_fits(form.sign_head.size() + base64_length(source.size) + form.sign_tail.size(),
                          config.SecretKey.size()))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText,
                            "the sign string is too long for the HMAC");
    head = std::move(form.body_head);

    if (one_pass) {
        if (MaybeFailure failed = counting_pass()) return failed;
        secret_key = config.SecretKey;
        host = to_host;
        sign_head = std::move(form.sign_head);
        tail_length = form.body_tail.size() + sizeof kSignaturePair - 1 + kPlainSignatureLength;
        return std::nullopt;
    }
    unsigned char mac[20];
    if (MaybeFailure failed = signing_pass(form.sign_head, form.sign_tail, config.SecretKey, mac)) return failed;
    tail = std::move(form.body_tail);
    append_signature(base64_encode(mac, sizeof mac), tail);
    params.clear();
    return std::nullopt;
}

namespace {
// The first pass's failure for a chunk that could not be read.
Failure unreadable(const std::string& path, const ChunkSlot& slot) {
    return file_failure("the file cannot be read whole!", path,
                        slot.error == "it ended early" ? "early end of file" : slot.error);
}
}  // namespace

// The first pass with a given key: base64 of every chunk into the HMAC
// between the sign string's two ends (in order, on this thread), each
// chunk's encoded length and fingerprint (on the workers when there are any).
MaybeFailure StreamedBody::State::signing_pass(const std::string& sign_head_text, const std::string& sign_tail,
                                               const std::string& key, unsigned char (&mac)[20]) {
    IncrementalHmac signer;
    if (!signer.start(key) || !signer.feed(sign_head_text))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC cannot be set up");

    const std::uint64_t chunks = source.chunks();
    const Source& from = source;
    const bool from_file = !path.empty();
    KeptBuffer& text = single_text;
    auto work = [&from, from_file, chunks, &text](std::uint64_t index, ChunkSlot& slot) {
        if (!from.load(index, slot)) return;
        if (from_file && chunks != 1) slot.digest = ContentDigest::of(slot.bytes, slot.byte_count);
        slot.base64_length = base64_length(slot.byte_count);
        slot.base64.reserve(slot.base64_length);
        if (chunks == 1) {
            // The one chunk's text is kept whole: encoded with its base64 in
            // one pass, into room for the worst case, which also gives its length.
            text.reserve(kFormRoom * slot.base64_length + kFormSlack);
            slot.encoded_length = static_cast<std::size_t>(
                base64_form_encode_to(slot.bytes, slot.byte_count, slot.base64.data(), text.data()) - text.data());
        } else {
            base64_encode_to(slot.bytes, slot.byte_count, slot.base64.data());
            slot.encoded_length = percent_encoded_length(slot.base64.data(), slot.base64_length);
        }
    };
    const MaybeFailure failed = run_first_pass(work, [&](ChunkSlot& slot) -> MaybeFailure {
        if (!signer.feed(slot.base64.data(), slot.base64_length))
            return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC failed");
        if (chunks == 1 && from_file) std::swap(single_raw, slot.raw);
        return std::nullopt;
    });
    if (failed) return failed;
    if (!signer.feed(sign_tail) || !signer.finish(mac))
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC failed");
    return std::nullopt;
}

// The first pass when the data is encoded once: only the length and the
// fingerprints. Each chunk's encoded length comes from its bytes (the
// characters base64 would make '+', '/' or '=' are the ones escaped),
// without its text or the HMAC.
MaybeFailure StreamedBody::State::counting_pass() {
    const Source& from = source;
    const bool from_file = !path.empty();
    return run_first_pass(
        [&from, from_file](std::uint64_t index, ChunkSlot& slot) {
            if (!from.load(index, slot)) return;
            if (from_file) slot.digest = ContentDigest::of(slot.bytes, slot.byte_count);
            slot.encoded_length =
                base64_length(slot.byte_count) + 2 * ombrel_encrypt_detail::base64_escapes(slot.bytes, slot.byte_count);
        },
        {});
}

// Either first pass: work on every chunk (on the workers when there are
// any), the results taken in order on this thread, each chunk's fingerprint
// and encoded length kept and also() told of it; then a file must not have
// grown, or it would be sent cut short.
MaybeFailure StreamedBody::State::run_first_pass(ChunkPipeline::Work work,
                                                 const std::function<MaybeFailure(ChunkSlot&)>& also) {
    const std::uint64_t chunks = source.chunks();
    digests.assign(static_cast<std::size_t>(chunks), 0);
    encoded_lengths.assign(static_cast<std::size_t>(chunks), 0);
    ChunkPipeline pass(chunks, workers, std::move(work));
    encoded_data_length = 0;
    for (std::uint64_t index = 0; index < chunks; ++index) {
        if (cancel_requested()) return cancelled_in_first_pass();
        ChunkSlot& slot = pass.next();
        if (!slot.error.empty()) return unreadable(path, slot);
        if (also) {
            if (MaybeFailure failed = also(slot)) return failed;
        }
        digests[static_cast<std::size_t>(index)] = slot.digest;
        encoded_lengths[static_cast<std::size_t>(index)] = slot.encoded_length;
        encoded_data_length += slot.encoded_length;
        pass.release();
    }
    if (!path.empty() && has_byte_at(file.get(), source.size))
        return file_failure(kChangedText, path, "it grew while it was read");
    return std::nullopt;
}

// One chunk of the sending pass: read again, compared with the first pass,
// encoded. Runs on a worker, or on read()'s thread.
void StreamedBody::State::send_work(std::uint64_t index, ChunkSlot& slot) const {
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
    slot.base64_length = base64_length(slot.byte_count);
    slot.base64.reserve(slot.base64_length);
    // Room for the worst case (mapped memory: the pages not written are
    // never touched). Equal bytes give the counted length; a difference is
    // our own fault, and the chunk is refused before any of it goes out.
    slot.encoded.reserve(kFormRoom * slot.base64_length + kFormSlack);
    slot.encoded_length = static_cast<std::size_t>(
        base64_form_encode_to(slot.bytes, slot.byte_count, slot.base64.data(), slot.encoded.data()) -
        slot.encoded.data());
    if (slot.encoded_length != encoded_lengths[static_cast<std::size_t>(index)])
        slot.error = "the encoded length differs from the signed length";
}

// The sending pass begins: a file must still be as the first pass found it.
bool StreamedBody::State::start_data() {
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
    ChunkPipeline::Work serial;
    if (one_pass) {
        if (!hmac.start(secret_key) || !hmac.feed(sign_head))
            return fail(make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC cannot be set up"));
        // The HMAC sees exactly the text that goes out, in order.
        serial = [this](std::uint64_t, ChunkSlot& slot) {
            if (slot.error.empty() && !hmac.feed(slot.base64.data(), slot.base64_length)) hmac_failed = true;
        };
    }
    pipeline = std::make_unique<ChunkPipeline>(
        chunks, workers, [this](std::uint64_t index, ChunkSlot& slot) { send_work(index, slot); }, std::move(serial),
        hmac_thread);
    return true;
}

// After the last chunk was read and before its text goes out: a file must
// have ended where it did and kept its size and modification time.
bool StreamedBody::State::file_unchanged_at_end() {
    if (path.empty()) return true;
    if (has_byte_at(file.get(), source.size)) return changed("it grew");
    struct stat now {};
    if (::fstat(file.get(), &now) != 0) return changed("fstat failed: " + system_reason());
    if (now.st_size < file_stat.st_size) return changed("it ended early");
    if (!same_mtime(now, file_stat)) return changed("its modification time changed");
    return true;
}

// The next chunk's text, checked before a byte of it is emitted.
bool StreamedBody::State::next_chunk() {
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

// One pass, after the data: the HMAC has seen the sign string up to the end
// of Data's value; each draw of the audio key completes it with its own tail
// until the signature has nothing to escape, so that the body has the length
// announced. The signature is over exactly the text that went out.
bool StreamedBody::State::make_one_pass_tail() {
    pipeline->finish_serial();
    if (hmac_failed) return fail(make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC failed"));
    for (int draw = 0; draw < kMostKeyDraws; ++draw) {
        char key[kAudioKeyLength + 1] = {0};
        if (MaybeFailure failed = draw_audio_key(key)) return fail(std::move(*failed));
        ParamMap with_key = params;
        with_key["UsrAudioKey"] = key;
        FormText form;
        build_form(std::move(with_key), host, "Data", form);
        IncrementalHmac completed;
        unsigned char mac[20];
        if (!completed.copy_of(hmac) || !completed.feed(form.sign_tail) || !completed.finish(mac))
            return fail(make_failure(OmbrelDictraStatus::InternalError, kUnsignedText, "the HMAC failed"));
        const std::string signature = base64_encode(mac, sizeof mac);
        if (signature.find_first_of("+/") != std::string::npos) continue;
        std::string text = std::move(form.body_tail);
        append_signature(signature, text);
        if (text.size() != tail_length)
            return fail(make_failure(OmbrelDictraStatus::InternalError, kUnsignedText,
                                     "the tail's length differs from the announced one"));
        tail.swap(text);
        audio_key = key;
        return true;
    }
    return fail(make_failure(OmbrelDictraStatus::InternalError, kUnsignedText,
                             "no audio key gave a signature of the announced length"));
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

StreamedBody::StreamedBody() {
    try {
        state_ = std::make_unique<State>();
    } catch (...) {
        // Every member reports kNoState until prepare() succeeds in making one.
    }
}

StreamedBody::~StreamedBody() = default;

void StreamedBody::set_encoding_threads(int limit) { encoding_threads_ = limit; }

void StreamedBody::set_cancel(const CancelSignal* signal) { cancel_ = signal; }

// Makes a new state, has load_source fill in where the bytes come from,
// then takes the first pass; a failure leaves the body Failed with it.
MaybeFailure StreamedBody::prepare_with(const OmbrelDictraConfig& config, const std::string& source_type,
                                        const std::string& host, std::int64_t timestamp, const std::string* usrAudioKey,
                                        const std::function<MaybeFailure(State&)>& load_source) {
    try {
        state_ = std::make_unique<State>();
        State& s = *state_;
        s.cancel = cancel_;
        MaybeFailure failed = load_source(s);
        if (!failed) failed = s.prepare(config, source_type, host, timestamp, usrAudioKey, encoding_threads_);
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

MaybeFailure StreamedBody::prepare_from(const OmbrelDictraConfig& config, const std::string& host,
                                        const std::string& path, std::int64_t timestamp,
                                        const std::string* usrAudioKey) {
    return prepare_with(config, config.SourceType, host, timestamp, usrAudioKey, [&path](State& s) -> MaybeFailure {
        if (MaybeFailure failed = check_file_uri(path)) return failed;
        s.path = path;
        // The checks, their order and their texts are those of the tests' whole-file
        // read (read_recording): both open with open_recording.
        if (MaybeFailure failed = open_recording(path, s.file, s.file_stat)) return failed;
        s.source.fd = s.file.get();
        s.source.size = static_cast<std::uint64_t>(s.file_stat.st_size);
        return std::nullopt;
    });
}

MaybeFailure StreamedBody::prepare_audio_from(const OmbrelDictraConfig& config, const std::string& host,
                                              const std::string& audio, std::int64_t timestamp,
                                              const std::string* usrAudioKey) {
    return prepare_with(config, "1", host, timestamp, usrAudioKey, [&audio](State& s) -> MaybeFailure {
        if (MaybeFailure failed = check_recording_size(audio.size())) return failed;
        s.source.memory = reinterpret_cast<const unsigned char*>(audio.data());
        s.source.size = audio.size();
        return std::nullopt;
    });
}

MaybeFailure StreamedBody::prepare(const OmbrelDictraConfig& config, const std::string& host, const std::string& path,
                                   std::int64_t timestamp, const std::string& usrAudioKey) {
    return prepare_from(config, host, path, timestamp, &usrAudioKey);
}

MaybeFailure StreamedBody::prepare(const OmbrelDictraConfig& config, const std::string& host, const std::string& path,
                                   std::int64_t timestamp) {
    return prepare_from(config, host, path, timestamp, nullptr);
}

MaybeFailure StreamedBody::prepare_audio(const OmbrelDictraConfig& config, const std::string& host,
                                         const std::string& audio, std::int64_t timestamp,
                                         const std::string& usrAudioKey) {
    return prepare_audio_from(config, host, audio, timestamp, &usrAudioKey);
}

MaybeFailure StreamedBody::prepare_audio(const OmbrelDictraConfig& config, const std::string& host,
                                         const std::string& audio, std::int64_t timestamp) {
    return prepare_audio_from(config, host, audio, timestamp, nullptr);
}

const std::string& StreamedBody::audio_key() const {
    static const std::string none;
    return state_ ? state_->audio_key : none;
}

std::uint64_t StreamedBody::size() const {
    if (!state_ || !state_->prepared) return 0;
    const State& s = *state_;
    return s.head.size() + s.encoded_data_length + (s.one_pass ? s.tail_length : s.tail.size());
}

std::size_t StreamedBody::read(char* out, std::size_t n) {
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
                        if (s.one_pass && !s.make_one_pass_tail()) return 0;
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

MaybeFailure StreamedBody::rewind() {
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

const MaybeFailure& StreamedBody::failure() const { return state_ ? state_->failure : kNoState; }

}  // namespace internal
}  // namespace ombrel_dictra
