// Decoding the recordings people have (WAV, FLAC, MP3, Ogg Vorbis, Opus,
// AAC/M4A, WMA, and the first audio track of MP4, MOV, MKV and WebM videos)
// into what the service takes: mono 16-bit samples at 8000 or 16000 Hz.
// Part of the audio component (OmbrelDictra::audio).
//
//   ombrel_dictra::audio::AudioDecoder decoder;
//   ombrel_dictra::audio::AudioError error;
//   if (!decoder.open("memo.m4a", 0, error)) return fail(error.kind, error.message);
//   std::int16_t block[4096];
//   long long got;
//   while ((got = decoder.read(block, 4096, error)) > 0) use(block, got);
//   if (got < 0) return fail(error.kind, error.message);
//
// Nothing here throws or prints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

// Why a recording cannot be decoded.
//   FileError    missing, unreadable, or not a regular file (a FIFO, a device, a folder)
//   NotAudio     an unknown format, or a file without an audio track
//   DecodeError  damaged, cut short, DRM-protected, or a codec that cannot be decoded
//   EmptyAudio   an empty file, or a recording that holds no samples
struct AudioError {
    std::string kind;
    std::string message;
};

// What the recording is, as its container and codec say.
struct AudioInfo {
    std::string format;          // short and lower case: "wav", "flac", "mp3", "vorbis", "opus", "aac", "wma", ...
    std::string describe;        // e.g. "aac 44100 Hz 2 ch"
    unsigned rate = 0;           // the source's sample rate
    unsigned channels = 0;       // the source's channels
    long long duration_ms = -1;  // -1 when the container does not say
    // What decides whether a service takes the file as it is:
    std::string container;         // FFmpeg's name for it: "wav", "mp3", "flac", "ogg", "mov,mp4,m4a,3gp,3g2,mj2", ...
    std::string codec;             // FFmpeg's codec name: "pcm_s16le", "pcm_f32le", "flac", "mp3", "mp2", "aac", ...
    unsigned bits = 0;             // bits a sample as stored, for lossless codecs (PCM, FLAC, ALAC); 0 for lossy ones
    unsigned riff_format_tag = 0;  // a RIFF WAV's fmt chunk format tag (1 PCM, 3 float, 0xFFFE
                                   // WAVE_FORMAT_EXTENSIBLE, ...); 0 for RF64, Wave64 and every other format
};

// One recording, read once from start to end, used by one thread at a time.
// Decoders of different recordings may run on different threads at once.
class OMBREL_DICTRA_API AudioDecoder {
public:
    AudioDecoder();
    ~AudioDecoder();
    AudioDecoder(AudioDecoder&& other) noexcept;
    AudioDecoder& operator=(AudioDecoder&& other) noexcept;
    AudioDecoder(const AudioDecoder&) = delete;
    AudioDecoder& operator=(const AudioDecoder&) = delete;

    // Opens a local file (a path, never a URL). target_rate is 8000 or
    // 16000; 0 picks 8000 for sources at 8000 Hz and below, else 16000.
    // Opening again starts over with the new file.
    bool open(const std::string& path, unsigned target_rate, AudioError& error);

    // Valid after a successful open.
    const AudioInfo& info() const;
    unsigned output_rate() const;

    // Up to max mono 16-bit samples at output_rate(): every channel mixed
    // down, resampled, clipped at full scale (never wrapped). Returns how
    // many, 0 at the end, or -1 with error on a failure (also when the file
    // ends before the length its header gives). Memory stays a few buffers
    // of fixed size however long the recording is.
    long long read(std::int16_t* out, std::size_t max, AudioError& error);

    // Samples returned by read so far.
    long long samples_read() const;

private:
    struct OMBREL_DICTRA_LOCAL Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace audio
}  // namespace ombrel_dictra
