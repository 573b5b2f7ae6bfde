/*
 * Classifies a recording by probing its first bytes through a ByteSource: fixed signatures first,
 * and last the MP3 test, which has only header bits to go by. The FLAC and MP3 tests both start
 * where after_id3v2 puts the end of the tag; the MP3 test then skips zeros and compares two
 * successive frame headers. No state is kept between calls.
 */
#include "ombrel_files/recording_kind.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "ombrel_files/riff_chunks.h"

namespace ombrel_dictra {
namespace files {

namespace {

// An MPEG audio layer III frame header: its frame length in bytes and
// sample rate, or a length of 0 when the bytes are no such header.
struct Mp3Frame {
    std::size_t length = 0;
    unsigned rate = 0;
    unsigned version = 0;
};

Mp3Frame parse_mp3_header(const unsigned char* p) {
    static const unsigned kBitrateV1[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
    static const unsigned kBitrateV2[16] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0};
    static const unsigned kRates[4][3] = {
        {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    Mp3Frame f;
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return f;
    const unsigned version = (p[1] >> 3) & 3;  // 0: 2.5, 2: 2, 3: 1
    const unsigned layer = (p[1] >> 1) & 3;    // 1: layer III
    const unsigned bitrate_index = p[2] >> 4;
    const unsigned rate_index = (p[2] >> 2) & 3;
    // These codes must go before the lookups: version 1 has rates of 0, which the length would be
    // divided by, and rate index 3 is past the end of its row. Bitrate indexes 0 and 15 give no
    // bitrate to work a length out from.
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return f;
    const unsigned rate = kRates[version][rate_index];
    const unsigned kbps = version == 3 ? kBitrateV1[bitrate_index] : kBitrateV2[bitrate_index];
    const unsigned padding = (p[2] >> 1) & 1;
    const unsigned coefficient = version == 3 ? 144 : 72;
    // A frame holds 1152 samples in version 1 and 576 in the others; an eighth of that is the
    // coefficient. The header FF FB 90 00 gives 144 * 128 * 1000 / 44100 = 417 bytes, or 418 with
    // the padding bit set.
    f.length = coefficient * kbps * 1000 / rate + padding;
    f.rate = rate;
    f.version = version;
    return f;
}

Mp3Frame mp3_frame_at(const ByteSource& bytes, std::uint64_t at) {
    unsigned char header[4];
    return bytes.read_at(at, header, sizeof header) ? parse_mp3_header(header) : Mp3Frame{};
}

// Where the bytes after an ID3v2 tag begin (0 without a tag); nullopt when
// the tag's size is not synchsafe, so that the tag is damaged.
std::optional<std::uint64_t> after_id3v2(const ByteSource& bytes) {
    unsigned char p[10];
    if (!bytes.read_at(0, p, sizeof p) || std::memcmp(p, "ID3", 3) != 0) return 0;
    if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return std::nullopt;
    // Seven bits count in each byte: 00 00 02 01 is 2 * 128 + 1 = 257, so the tag ends at 267.
    const std::uint64_t size =
        (std::uint64_t{p[6]} << 21) | (std::uint64_t{p[7]} << 14) | (std::uint64_t{p[8]} << 7) | p[9];
    return 10 + size + ((p[5] & 0x10) ? 10 : 0);  // a footer repeats the header
}

std::uint64_t skip_zeros(const ByteSource& bytes, std::uint64_t at) {
    unsigned char block[4096];
    while (at < bytes.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, bytes.size() - at));
        if (!bytes.read_at(at, block, n)) return at;
        std::size_t i = 0;
        while (i < n && block[i] == 0) ++i;
        at += i;
        if (i < n) break;
    }
    return at;
}

bool has_signature_at(const ByteSource& bytes, std::uint64_t at, const char (&signature)[5]) {
    char head[4];
    return bytes.read_at(at, head, sizeof head) && std::memcmp(head, signature, 4) == 0;
}

}  // namespace

bool is_mpeg_layer3_stream(const ByteSource& bytes) {
    const std::optional<std::uint64_t> tag_end = after_id3v2(bytes);
    if (!tag_end) return false;
    const std::uint64_t n = bytes.size();
    const std::uint64_t pos = skip_zeros(bytes, *tag_end);
    // Also catches a tag whose size runs past the end, as skip_zeros returns such a position
    // unchanged.
    if (pos + 4 > n) return false;
    const Mp3Frame first = mp3_frame_at(bytes, pos);
    if (first.length == 0) return false;
    const std::uint64_t next = pos + first.length;
    // No room is left for a second header. With a 417-byte frame at 0, sizes of 417 to 420 pass
    // here and 416 fails.
    if (next + 4 > n) return next <= n;  // a single, complete frame
    const Mp3Frame second = mp3_frame_at(bytes, next);
    return second.length != 0 && second.rate == first.rate && second.version == first.version;
}

RecordingSniff sniff_recording(const ByteSource& bytes) {
    RecordingSniff sniff;
    if (is_riff_wave(bytes)) {
        sniff.kind = RecordingKind::Wav;
        sniff.wave_format_tag = wave_format_tag(bytes);
    } else if (has_signature_at(bytes, 0, "OggS")) {
        sniff.kind = RecordingKind::Ogg;
    } else if (const std::optional<std::uint64_t> tag_end = after_id3v2(bytes);
               tag_end && has_signature_at(bytes, *tag_end, "fLaC")) {
        sniff.kind = RecordingKind::Flac;
    } else if (is_mpeg_layer3_stream(bytes)) {
        sniff.kind = RecordingKind::Mp3;
    }
    return sniff;
}

}  // namespace files
}  // namespace ombrel_dictra
