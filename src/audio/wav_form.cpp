/*
 * Converts float samples to 16-bit PCM and wraps mono PCM in a 44-byte WAV header. Numbers are
 * written byte by byte, low byte first, so the result does not depend on the machine's byte order.
 */
#include "ombrel_dictra/wav_form.h"

#include <cmath>

namespace ombrel_dictra {
namespace audio {

namespace {

void put_le16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(v >> shift & 0xFF);
}

}  // namespace

std::int16_t to_pcm16(float sample) {
    if (!(sample == sample)) return 0;  // NaN
    const float scaled = std::nearbyint(sample * 32768.0f);
    // Clamped before the cast, which is undefined for a float out of range: 1.0 scales to 32768
    // and becomes 32767, while -1.0 fits exactly.
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);
}

std::string mono_pcm16_wav_header(unsigned rate, std::uint32_t data_bytes) {
    std::string h;
    h.reserve(44);
    h += "RIFF";
    // Counts what follows this field, the 44 header bytes less 8, plus the data: 160 samples are
    // 320 bytes and give 356.
    put_le32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    put_le32(h, 16);
    put_le16(h, 1);  // PCM
    put_le16(h, 1);  // mono
    put_le32(h, rate);
    put_le32(h, rate * 2);  // bytes a second
    put_le16(h, 2);         // bytes a frame
    put_le16(h, 16);        // bits a sample
    h += "data";
    put_le32(h, data_bytes);
    return h;
}

std::string mono_pcm16_wav(unsigned rate, const std::int16_t* samples, std::size_t count) {
    const auto data_bytes = static_cast<std::uint32_t>(2 * count);
    std::string wav = mono_pcm16_wav_header(rate, data_bytes);
    wav.resize(44 + 2 * count);
    // Taken after the resize, which may move the buffer. With no samples it points at the string's
    // terminator and nothing is written.
    char* p = &wav[44];
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        p[2 * i] = static_cast<char>(v & 0xFF);
        p[2 * i + 1] = static_cast<char>(v >> 8);
    }
    return wav;
}

}  // namespace audio
}  // namespace ombrel_dictra
