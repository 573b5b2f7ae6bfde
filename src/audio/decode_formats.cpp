/*
 * Sorts a probed file by its FFmpeg demuxer and codec: whether recordings come in such a
 * container, what short name to show for it, and whether its codec tag marks a protected track.
 * The container checks and the naming of PCM rest on one matcher for FFmpeg's comma-separated
 * demuxer names. Nothing here keeps state, so the functions can be called in any order once a
 * container and codec are known.
 */
#include "decode_formats.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstring>

namespace ombrel_dictra {
namespace audio {
namespace detail {

namespace {

// FFmpeg's demuxer names; a demuxer of several ("mov,mp4,m4a,3gp,3g2,mj2",
// "matroska,webm") is named by any of them.
constexpr const char* kRecordingContainers[] = {
    "wav", "w64",  "flac", "mp3",  "ogg", "mov",  "matroska", "asf", "asf_o", "aac",        "loas",
    "ac3", "eac3", "dts",  "aiff", "amr", "caf",  "au",       "avi", "mpeg",  "mpegts",     "flv",
    "wv",  "ape",  "tta",  "tak",  "dsf", "xwma", "voc",      "mpc", "mpc8",  "nistsphere", "sox",
};

// Compares whole entries, so "mov" is found in "mov,mp4,m4a" but "mp" is not: the lengths must
// agree before the characters are looked at. A trailing comma leaves p on the terminator, which
// ends the loop.
bool names_one_of(const char* names, const char* wanted) {
    const std::size_t length = std::strlen(wanted);
    for (const char* p = names; *p != '\0';) {
        const char* end = std::strchr(p, ',');
        const std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
        if (n == length && std::strncmp(p, wanted, n) == 0) return true;
        if (!end) break;
        p = end + 1;
    }
    return false;
}

// Relies on the order of FFmpeg's enum, where the PCM codecs stand together and the ADPCM ones
// follow.
bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

// Packs the first character into the lowest byte, as FFmpeg's MKTAG does: 'd','r','m','s' gives
// 0x736D7264. Going through unsigned char keeps a negative char from setting the higher bytes.
constexpr std::uint32_t tag(char a, char b, char c, char d) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(a)) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d)) << 24;
}

}  // namespace

bool is_recording_container(const AVInputFormat& container) {
    for (const char* name : kRecordingContainers) {
        if (names_one_of(container.name, name)) return true;
    }
    return false;
}

bool is_wav_container(const AVInputFormat& container) { return names_one_of(container.name, "wav"); }

std::string format_name(const AVInputFormat& container, const AVCodecParameters& codec) {
    // PCM is settled first, because FFmpeg's own codec names for it, such as "pcm_s16le", tell the
    // sample layout and not the kind of file.
    if (is_pcm(codec.codec_id)) {
        if (names_one_of(container.name, "wav") || names_one_of(container.name, "w64")) return "wav";
        if (names_one_of(container.name, "aiff")) return "aiff";
        if (names_one_of(container.name, "caf")) return "caf";
        if (names_one_of(container.name, "au")) return "au";
        return "pcm";
    }
    switch (codec.codec_id) {
        case AV_CODEC_ID_WMAV1:
        case AV_CODEC_ID_WMAV2:
        case AV_CODEC_ID_WMAPRO:
        case AV_CODEC_ID_WMAVOICE:
        case AV_CODEC_ID_WMALOSSLESS:
            return "wma";
        case AV_CODEC_ID_AAC:
        case AV_CODEC_ID_AAC_LATM:
            return "aac";
        case AV_CODEC_ID_AMR_NB:
        case AV_CODEC_ID_AMR_WB:
            return "amr";
        default:
            return avcodec_get_name(codec.codec_id);  // "mp3", "flac", "vorbis", "opus", "alac", ...
    }
}

bool is_protected_codec_tag(std::uint32_t codec_tag) {
    // 'drms': the store's protected AAC; 'enca': common encryption, should
    // the demuxer keep the entry's own tag.
    return codec_tag == tag('d', 'r', 'm', 's') || codec_tag == tag('e', 'n', 'c', 'a');
}

}  // namespace detail
}  // namespace audio
}  // namespace ombrel_dictra
