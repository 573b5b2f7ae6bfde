// A recording opened for decoding: what libsndfile reads from its header,
// and whether the service takes it as it is.
#pragma once

#include <sndfile.h>

#include <cstdint>
#include <memory>
#include <string>

#include "detect.h"
#include "recording_reader.h"

namespace dictra_cli {

struct AudioHeader {
    AudioFormat format = AudioFormat::Unknown;  // by the file's first bytes
    int sf_format = 0;                          // libsndfile's major type | subtype
    unsigned rate = 0;
    unsigned channels = 0;
    std::int64_t frames = 0;  // samples per channel, as the header says; -1 when it does not say

    // "flac 44100 Hz 2 ch 16-bit", "mp3 48000 Hz 1 ch"
    std::string describe() const;
    // "44100 Hz, 2 channels, 24-bit"
    std::string describe_for_refusal() const;
    long long duration_ms() const;
};

// The service takes 16-bit mono PCM WAV (plain, not WAVE_FORMAT_EXTENSIBLE)
// and MP3 (MPEG layer III), each at 8000 or 16000 Hz; with an engine fixed ("8k" / "16k"),
// only at that engine's rate.
bool service_takes_as_is(const AudioHeader& header, const std::string& engine_option);

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};

struct FdCloser {
    int fd = -1;
    FdCloser() = default;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    FdCloser(FdCloser&& other) noexcept : fd(other.fd) { other.fd = -1; }
    FdCloser& operator=(FdCloser&& other) noexcept;
    ~FdCloser();
};

// The descriptor, the reader on it and the decoder on the reader; they
// close in that order backwards (members are destroyed last to first).
struct OpenRecording {
    FdCloser fd;
    std::unique_ptr<RecordingReader> reader;
    std::unique_ptr<SNDFILE, SndfileCloser> file;
    AudioHeader header;
    // The decoder first, then its reader and the descriptor it reads (a
    // move-assignment would close them in the other order).
    void close() {
        file.reset();
        reader.reset();
        fd = FdCloser{};
    }
};

// Opens a local recording without blocking on special files, recognises it
// by its bytes and reads its header. On failure returns false with the
// error kind (FileError, NotAudio, DecodeError) and a message.
bool open_recording(const std::string& path, OpenRecording& out, Refusal& refusal);

}  // namespace dictra_cli
