// What a probed file is: whether its container is one recordings come in,
// and the names people give its container and codec.
#pragma once

#include <cstdint>
#include <string>

struct AVInputFormat;
struct AVCodecParameters;

namespace ombrel_dictra {
namespace audio {
namespace detail {

// Audio files and the video containers that carry sound. Anything else
// FFmpeg can open (images, playlists, subtitles, raw streams) is refused.
bool is_recording_container(const AVInputFormat& container);

// FFmpeg's WAV demuxer (RIFF/WAVE).
bool is_wav_container(const AVInputFormat& container);

// "wav", "flac", "mp3", "aac", "wma", ...: PCM by its container, a codec by
// its family.
std::string format_name(const AVInputFormat& container, const AVCodecParameters& codec);

// Sample entries of protected tracks that FFmpeg passes on undecrypted.
bool is_protected_codec_tag(std::uint32_t tag);

}  // namespace detail
}  // namespace audio
}  // namespace ombrel_dictra
