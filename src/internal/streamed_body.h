// The file-mode request body, streamed: the same bytes the tests' in-memory
// body (tests/support/in_memory_body.h) makes for a local file or for bytes
// in memory, produced chunk by chunk in a few MiB per thread whatever the
// recording's size.
//
// prepare() is the first pass over the recording and read() the sending pass.
// With a given audio key, the first pass base64-encodes the recording in
// chunks (a multiple of 3 bytes each, so the text is exactly the whole
// recording's base64), feeds the HMAC-SHA1 with exactly the sign string and
// counts each chunk's percent-encoded length; the signature and the body's
// length are known before a byte is sent. With the key drawn by the body,
// a recording of more than one chunk goes in one encoding pass: the first
// pass only counts the length from the bytes, the sending pass feeds the
// HMAC the text as it goes out, and the key (after Data in the body) is
// drawn at the end, again until the signature has nothing to escape, so the
// length counted first holds.
//
// Either way the first pass takes a fingerprint of each chunk (a one-chunk
// file keeps its bytes), and read() checks every chunk against it before a
// byte of that chunk's text goes out; size, modification time and growth
// are checked at the pass's start and before its last chunk. A file that
// changed stops read() before the body's end, and failure() says "the file
// changed while it was read!" (FileError).
//
// Recordings of several chunks are encoded by a few worker threads in both
// passes (the HMAC on prepare()'s thread in the first pass, on a thread of
// its own in one encoding pass; the emitting on read()'s); destroying or rewinding
// the body stops and joins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/failure.h"
#include "ombrel_dictra/config.h"

namespace ombrel_dictra {
namespace internal {

class CancelSignal;

class StreamedBody {
public:
    // The default thread bound: chosen from the recording's size and the
    // machine's cores.
    static constexpr int kAutomaticThreads = -1;

    StreamedBody();
    ~StreamedBody();
    StreamedBody(const StreamedBody&) = delete;
    StreamedBody& operator=(const StreamedBody&) = delete;

    // At most limit threads beside the caller's encode a recording (0: none);
    // kAutomaticThreads to choose. Takes effect at the next prepare().
    void set_encoding_threads(int limit);
    // A Cancel on signal ends the first pass between two chunks, with
    // Cancelled (the sending pass is the transport's to stop). Takes effect
    // at the next prepare(); signal must outlive it.
    void set_cancel(const CancelSignal* signal);

    // The first pass. The parameters are common_params' with DataLen and
    // Data, for a local file (config.SourceType is not "0"); the failures are
    // check_file_uri's, open_recording's and the signing's (the texts and
    // kinds of the in-memory body's reading of a whole file). On success size() is the
    // exact body length and read() starts at the body's first byte.
    MaybeFailure prepare(const OmbrelDictraConfig& config, const std::string& host, const std::string& path,
                         std::int64_t timestamp, const std::string& usrAudioKey);
    // The same for bytes in memory, sent with SourceType "1". audio must stay unchanged while the body lives.
    MaybeFailure prepare_audio(const OmbrelDictraConfig& config, const std::string& host, const std::string& audio,
                               std::int64_t timestamp, const std::string& usrAudioKey);

    // Both without a key: the body draws its own audio key (rand_str's 16
    // letters and digits; failing that, "the audio key cannot be drawn!",
    // InternalError). A recording of more than one chunk then goes in one
    // encoding pass: the first pass only counts and fingerprints, the sending pass
    // encodes once and feeds the HMAC as the body goes out, and the key is
    // drawn at the end, again until the signature has nothing to escape, so
    // that the length announced first holds. audio_key() is the key of the
    // last pass's body.
    MaybeFailure prepare(const OmbrelDictraConfig& config, const std::string& host, const std::string& path,
                         std::int64_t timestamp);
    MaybeFailure prepare_audio(const OmbrelDictraConfig& config, const std::string& host, const std::string& audio,
                               std::int64_t timestamp);
    const std::string& audio_key() const;

    std::uint64_t size() const;

    // The sending pass: writes the next at most n body bytes to out and
    // returns how many; 0 at the body's end or after a failure (then
    // failure() is set). Called from one thread at a time. rewind() starts
    // the body again from its first byte (a retried send).
    std::size_t read(char* out, std::size_t n);
    MaybeFailure rewind();
    const MaybeFailure& failure() const;

private:
    struct State;
    MaybeFailure prepare_with(const OmbrelDictraConfig& config, const std::string& source_type, const std::string& host,
                              std::int64_t timestamp, const std::string* usrAudioKey,
                              const std::function<MaybeFailure(State&)>& load_source);
    MaybeFailure prepare_from(const OmbrelDictraConfig& config, const std::string& host, const std::string& path,
                              std::int64_t timestamp, const std::string* usrAudioKey);
    MaybeFailure prepare_audio_from(const OmbrelDictraConfig& config, const std::string& host, const std::string& audio,
                                    std::int64_t timestamp, const std::string* usrAudioKey);
    std::unique_ptr<State> state_;
    int encoding_threads_ = kAutomaticThreads;
    const CancelSignal* cancel_ = nullptr;
};

}  // namespace internal
}  // namespace ombrel_dictra
