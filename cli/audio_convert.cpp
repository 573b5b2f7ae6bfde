#include "audio_convert.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ombrel_dictra/wav_form.h"

namespace dictra_cli {

namespace {

constexpr std::size_t kBlockSamples = 8192;
// The reservation follows the header's length up to this; a header that
// claims more (or lies) makes the string grow with what is really decoded.
constexpr long long kMaxReservedSamples = 32 * 1024 * 1024;
// A RIFF chunk's size is 32 bits.
constexpr std::size_t kMaxWavBytes = 0xFFFFFFFFu - 36;
constexpr std::size_t kHeaderBytes = 44;

void set_le32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

void append_le16(std::string& out, const std::int16_t* samples, std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + 2 * count);  // within the reservation, except past a short estimate
    char* p = &out[at];
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(samples[i]);
        p[2 * i] = static_cast<char>(v & 0xFF);
        p[2 * i + 1] = static_cast<char>(v >> 8);
    }
}

}  // namespace

bool convert_recording(ombrel_dictra::audio::AudioDecoder& decoder, Conversion& out, Refusal& refusal) {
    const unsigned rate = decoder.output_rate();
    const long long known_ms = decoder.info().duration_ms;
    // Room for the whole result up front, with a margin for an estimated
    // length; it grows only if the estimate was short.
    const long long expected = known_ms > 0 ? known_ms * rate / 1000 : 0;
    const long long reserved = std::min(expected + expected / 64 + 1024, kMaxReservedSamples);
    out.wav.clear();
    out.wav.reserve(kHeaderBytes + static_cast<std::size_t>(reserved) * 2);
    // Appended: an assignment would drop the reservation.
    out.wav += ombrel_dictra::audio::mono_pcm16_wav_header(rate, 0);
    out.rate = rate;
    out.audio_ms = 0;

    std::vector<std::int16_t> block(kBlockSamples);
    ombrel_dictra::audio::AudioError error;
    for (;;) {
        const long long got = decoder.read(block.data(), block.size(), error);
        if (got < 0) {
            refusal = {error.kind, error.message};
            return false;
        }
        if (got == 0) break;
        if (out.wav.size() + 2 * static_cast<std::size_t>(got) > kMaxWavBytes) {
            refusal = {"DecodeError", "the recording is too long for one WAV (4 GiB)"};
            return false;
        }
        append_le16(out.wav, block.data(), static_cast<std::size_t>(got));
    }
    const std::size_t data_bytes = out.wav.size() - kHeaderBytes;
    if (data_bytes == 0) {
        refusal = {"EmptyAudio", "the recording holds no samples"};
        return false;
    }
    set_le32(out.wav, 4, static_cast<std::uint32_t>(36 + data_bytes));
    set_le32(out.wav, 40, static_cast<std::uint32_t>(data_bytes));
    out.audio_ms = static_cast<long long>(data_bytes / 2) * 1000 / rate;
    return true;
}

}  // namespace dictra_cli
