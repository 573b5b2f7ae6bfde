#include "audio_convert.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace dictra_cli {

namespace {

constexpr std::size_t kChunkFrames = 8192;
// At most this many samples per read over all channels, so that a file of
// many channels keeps the same fixed buffers.
constexpr std::size_t kChunkSamples = 64 * 1024;
// The reservation follows the header's length up to this; a header that
// claims more (or lies) makes the string grow with what is really decoded.
constexpr std::int64_t kMaxReservedFrames = 32 * 1024 * 1024;
// A RIFF chunk's size is 32 bits.
constexpr std::size_t kMaxWavBytes = 0xFFFFFFFFu - 36;

struct SoxrDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};
using SoxrPtr = std::unique_ptr<std::remove_pointer_t<soxr_t>, SoxrDeleter>;

void put_le16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put_le32(std::string& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(v >> shift & 0xFF);
}

void set_le32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

void append_pcm16(std::string& out, const float* samples, std::size_t count) {
    const std::size_t at = out.size();
    out.resize(at + 2 * count);  // within the reservation, except past a short estimate
    char* p = &out[at];
    for (std::size_t i = 0; i < count; ++i) {
        const auto v = static_cast<std::uint16_t>(to_pcm16(samples[i]));
        p[2 * i] = static_cast<char>(v & 0xFF);
        p[2 * i + 1] = static_cast<char>(v >> 8);
    }
}

// Lossy codecs' frame counts can be estimates: only these formats must
// deliver every frame their header announces.
bool exact_frame_count(AudioFormat format) { return format == AudioFormat::Flac || format == AudioFormat::Wav; }

}  // namespace

unsigned target_rate_for(const AudioHeader& header, const std::string& engine_option) {
    if (engine_option == "8k") return 8000;
    if (engine_option == "16k") return 16000;
    return header.rate <= 8000 ? 8000 : 16000;
}

std::int16_t to_pcm16(float sample) {
    if (!(sample == sample)) return 0;  // NaN
    const float scaled = std::nearbyint(sample * 32768.0f);
    if (scaled >= 32767.0f) return 32767;
    if (scaled <= -32768.0f) return -32768;
    return static_cast<std::int16_t>(scaled);
}

std::string mono_pcm16_wav_header(unsigned rate, std::uint32_t data_bytes) {
    std::string h;
    h.reserve(44);
    h += "RIFF";
    put_le32(h, 36 + data_bytes);
    h += "WAVEfmt ";
    put_le32(h, 16);
    put_le16(h, 1);  // PCM
    put_le16(h, 1);  // mono
    put_le32(h, rate);
    put_le32(h, rate * 2);
    put_le16(h, 2);   // block align
    put_le16(h, 16);  // bits
    h += "data";
    put_le32(h, data_bytes);
    return h;
}

bool convert_recording(OpenRecording& recording, unsigned target_rate, Conversion& out, Refusal& refusal) {
    const AudioHeader& header = recording.header;
    SNDFILE* file = recording.file.get();
    if (header.frames == 0) {
        refusal = {"EmptyAudio", "the recording holds no samples"};
        return false;
    }
    // Floats as they are: libsndfile scales integer sources to [-1, 1) and
    // leaves float sources unscaled, so that values beyond full scale reach
    // to_pcm16 and are clipped there.
    sf_command(file, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    sf_command(file, SFC_SET_SCALE_FLOAT_INT_READ, nullptr, SF_FALSE);

    const bool resample = header.rate != target_rate;
    const double ratio = static_cast<double>(target_rate) / header.rate;
    SoxrPtr resampler;
    if (resample) {
        soxr_error_t error = nullptr;
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        resampler.reset(soxr_create(header.rate, target_rate, 1, &error, &io, &quality, &runtime));
        if (!resampler || error) {
            refusal = {"DecodeError", std::string("cannot resample: ") + (error ? error : "no resampler")};
            return false;
        }
    }

    // Room for the whole result up front, with a margin for an estimated
    // frame count; it grows only if the estimate was short.
    const std::int64_t expected =
        header.frames > 0 ? static_cast<std::int64_t>(std::ceil(static_cast<double>(header.frames) * ratio)) : 0;
    const std::int64_t reserved = std::min(expected + expected / 64 + 1024, kMaxReservedFrames);
    out.wav.clear();
    out.wav.reserve(44 + static_cast<std::size_t>(reserved) * 2);
    out.wav += mono_pcm16_wav_header(target_rate, 0);  // appended: an assignment would drop the reservation
    out.rate = target_rate;
    out.source_frames = 0;

    const unsigned channels = header.channels;
    const std::size_t chunk_frames = std::max<std::size_t>(1, std::min(kChunkFrames, kChunkSamples / channels));
    std::vector<float> interleaved(chunk_frames * channels);
    std::vector<float> mono(kChunkFrames);
    std::vector<float> resampled(static_cast<std::size_t>(std::ceil(kChunkFrames * ratio)) + 256);
    auto drain = [&](const float* in, std::size_t count) -> bool {
        std::size_t used_total = 0;
        do {
            std::size_t used = 0, made = 0;
            if (soxr_error_t error = soxr_process(resampler.get(), in ? in + used_total : nullptr, count - used_total,
                                                  &used, resampled.data(), resampled.size(), &made)) {
                refusal = {"DecodeError", std::string("cannot resample: ") + error};
                return false;
            }
            append_pcm16(out.wav, resampled.data(), made);
            used_total += used;
            if (!in && made == 0) break;  // flushed
        } while (in ? used_total < count : true);
        return true;
    };

    for (;;) {
        const sf_count_t got = sf_readf_float(file, interleaved.data(), static_cast<sf_count_t>(chunk_frames));
        if (got <= 0) break;
        const auto frames = static_cast<std::size_t>(got);
        for (std::size_t f = 0; f < frames; ++f) {
            float sum = 0;
            for (unsigned c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
            mono[f] = sum / static_cast<float>(channels);
        }
        out.source_frames += got;
        if (out.wav.size() > kMaxWavBytes - 2 * (resampled.size() + kChunkFrames)) {
            refusal = {"DecodeError", "the recording is too long for one WAV (4 GiB)"};
            return false;
        }
        if (!resample) {
            append_pcm16(out.wav, mono.data(), frames);
        } else if (!drain(mono.data(), frames)) {
            return false;
        }
    }
    if (sf_error(file) != SF_ERR_NO_ERROR) {
        refusal = {"DecodeError", std::string("cannot decode the recording: ") + sf_strerror(file)};
        return false;
    }
    if (exact_frame_count(header.format) && header.frames > 0 && out.source_frames < header.frames) {
        refusal = {"DecodeError", "the recording is cut short: " + std::to_string(out.source_frames) + " of " +
                                      std::to_string(header.frames) + " samples"};
        return false;
    }
    if (resample && !drain(nullptr, 0)) return false;
    if (out.source_frames == 0 || out.wav.size() <= 44) {
        refusal = {"EmptyAudio", "the recording holds no samples"};
        return false;
    }
    const auto data_bytes = static_cast<std::uint32_t>(out.wav.size() - 44);
    set_le32(out.wav, 4, 36 + data_bytes);
    set_le32(out.wav, 40, data_bytes);
    return true;
}

bool convert_decoded(ombrel_dictra::audio::AudioDecoder& decoder, Conversion& out, Refusal& refusal) {
    const unsigned rate = decoder.output_rate();
    const long long known_ms = decoder.info().duration_ms;
    std::string wav = mono_pcm16_wav_header(rate, 0);
    if (known_ms > 0)
        wav.reserve(44 + static_cast<std::size_t>(std::min<long long>(known_ms, 3600 * 1000) * rate / 1000 * 2 + 64));
    std::vector<std::int16_t> block(kChunkFrames);
    ombrel_dictra::audio::AudioError error;
    for (;;) {
        const long long got = decoder.read(block.data(), block.size(), error);
        if (got < 0) {
            refusal = {error.kind, error.message};
            return false;
        }
        if (got == 0) break;
        if (wav.size() + 2 * static_cast<std::size_t>(got) > kMaxWavBytes) {
            refusal = {"TooLong", "the converted recording would not fit in one WAV file"};
            return false;
        }
        for (long long i = 0; i < got; ++i) {
            const auto v = static_cast<std::uint16_t>(block[static_cast<std::size_t>(i)]);
            wav += static_cast<char>(v & 0xFF);
            wav += static_cast<char>(v >> 8);
        }
    }
    const std::size_t data_bytes = wav.size() - 44;
    if (data_bytes == 0) {
        refusal = {"EmptyAudio", "the recording holds no samples"};
        return false;
    }
    const std::string header = mono_pcm16_wav_header(rate, static_cast<std::uint32_t>(data_bytes));
    wav.replace(0, header.size(), header);
    out.wav = std::move(wav);
    out.rate = rate;
    out.source_frames = static_cast<std::int64_t>(data_bytes / 2) * decoder.info().rate / rate;
    return true;
}

}  // namespace dictra_cli
