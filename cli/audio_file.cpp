/*
 * Puts the decoder's AudioInfo into the words shown for a recording, and decides from the same
 * fields whether it can be sent unconverted and under which label.
 */
#include "audio_file.h"

namespace dictra_cli {

namespace {

using ombrel_dictra::audio::AudioInfo;

constexpr unsigned kWavePcm = 1;
constexpr unsigned kWaveExtensible = 0xFFFE;

bool starts_with(const std::string& text, const char* start) { return text.rfind(start, 0) == 0; }

// How the samples are stored, "" for codecs that keep no bit depth.
std::string sample_format_text(const AudioInfo& info) {
    if (info.codec == "pcm_mulaw") return "u-law";
    if (info.codec == "pcm_alaw") return "A-law";
    if (info.bits == 0) return "";
    // The codec's prefix tells float from integer samples of one width: pcm_f32le with 32 bits
    // gives "32-bit float", pcm_s32le gives "32-bit".
    return std::to_string(info.bits) + (starts_with(info.codec, "pcm_f") ? "-bit float" : "-bit");
}

bool is_service_rate(unsigned rate, const std::string& engine_option) {
    if (engine_option == "8k") return rate == 8000;
    if (engine_option == "16k") return rate == 16000;
    return rate == 8000 || rate == 16000;
}

bool is_mp3_file(const AudioInfo& info) { return info.container == "mp3" && info.codec == "mp3"; }

}  // namespace

std::string describe_source(const AudioInfo& info) {
    std::string text = info.format + " " + std::to_string(info.rate) + " Hz " + std::to_string(info.channels) + " ch";
    const std::string depth = sample_format_text(info);
    if (!depth.empty()) text += " " + depth;
    return text;
}

std::string describe_for_refusal(const AudioInfo& info) {
    std::string text = info.format + " " + std::to_string(info.rate) + " Hz, " + std::to_string(info.channels) +
                       (info.channels == 1 ? " channel" : " channels");
    const std::string depth = sample_format_text(info);
    if (!depth.empty()) text += ", " + depth;
    if (info.riff_format_tag == kWaveExtensible) text += ", WAVE_FORMAT_EXTENSIBLE";
    return text;
}

bool service_takes_as_is(const AudioInfo& info, const std::string& engine_option) {
    if (!is_service_rate(info.rate, engine_option)) return false;
    // An MP3 passes on its rate alone: channels are not looked at, so a stereo one goes as it is.
    if (is_mp3_file(info)) return true;
    // The tag is tested beside the codec because an extensible header can hold the same mono
    // pcm_s16le samples and must still fail.
    return info.riff_format_tag == kWavePcm && info.codec == "pcm_s16le" && info.channels == 1;
}

// Whatever is not MP3 gets "wav", a FLAC too, so ask only after service_takes_as_is said yes.
const char* voice_format_of(const AudioInfo& info) { return is_mp3_file(info) ? "mp3" : "wav"; }

}  // namespace dictra_cli
