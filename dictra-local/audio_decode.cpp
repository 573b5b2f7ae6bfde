#include "audio_decode.h"

#include <sox.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

namespace dictra_local {

namespace {

// libsox keeps process-wide state (its globals, the message handler, the
// format table), so one decode runs at a time. Decoding takes milliseconds
// against seconds of recognition, so this lock costs nothing noticeable.
std::mutex& sox_mutex() {
    static std::mutex m;
    return m;
}

// The first failure or warning libsox reports during one decode (guarded by
// sox_mutex()).
std::string g_sox_message;

void capture_sox_message(unsigned level, const char* /*filename*/, const char* fmt, va_list ap) {
    if (level > 2 || !g_sox_message.empty()) return;
    char buf[256];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    g_sox_message = buf;
}

struct FormatClose {
    void operator()(sox_format_t* f) const { sox_close(f); }
};
struct ChainDelete {
    void operator()(sox_effects_chain_t* c) const { sox_delete_effects_chain(c); }
};
struct EffectFree {
    void operator()(sox_effect_t* e) const { free(e); }
};

// Where the last effect of the chain puts its samples.
struct Collector {
    std::vector<std::int16_t>* out = nullptr;
    std::size_t limit = 0;  // samples
    bool over_limit = false;
};

int collect_flow(sox_effect_t* effp, const sox_sample_t* ibuf, sox_sample_t* /*obuf*/, size_t* isamp, size_t* osamp) {
    Collector* c = *static_cast<Collector**>(effp->priv);
    SOX_SAMPLE_LOCALS;
    // Grown by half again, not doubled: the memory budget's bound for MP3
    // counts on it.
    std::vector<std::int16_t>& out = *c->out;
    if (out.size() + *isamp > out.capacity()) out.reserve(std::max(out.size() + *isamp, out.capacity() * 3 / 2));
    for (size_t i = 0; i < *isamp; ++i) {
        c->out->push_back(static_cast<std::int16_t>(SOX_SAMPLE_TO_SIGNED_16BIT(ibuf[i], effp->clips)));
    }
    *osamp = 0;
    if (c->out->size() > c->limit) {
        c->over_limit = true;
        return SOX_EOF;
    }
    return SOX_SUCCESS;
}

const sox_effect_handler_t* collector_handler() {
    static const sox_effect_handler_t handler = {"dictra-collect", nullptr, SOX_EFF_MCHAN, nullptr, nullptr,
                                                 collect_flow,     nullptr, nullptr,       nullptr, sizeof(Collector*)};
    return &handler;
}

bool add_effect(sox_effects_chain_t* chain, const char* name, sox_signalinfo_t* current, const sox_signalinfo_t* out,
                int argc, char** argv) {
    const sox_effect_handler_t* h = sox_find_effect(name);
    if (!h) return false;
    std::unique_ptr<sox_effect_t, EffectFree> e(sox_create_effect(h));
    if (!e || sox_effect_options(e.get(), argc, argv) != SOX_SUCCESS) return false;
    // sox_add_effect copies the effect; the original is freed here.
    return sox_add_effect(chain, e.get(), current, out) == SOX_SUCCESS;
}

// An MPEG audio layer III frame header at p (4 bytes available): its frame
// length in bytes and sample rate, or 0 when the bytes are no such header.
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
    if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return f;
    const unsigned rate = kRates[version][rate_index];
    const unsigned kbps = version == 3 ? kBitrateV1[bitrate_index] : kBitrateV2[bitrate_index];
    const unsigned padding = (p[2] >> 1) & 1;
    const unsigned coefficient = version == 3 ? 144 : 72;
    f.length = coefficient * kbps * 1000 / rate + padding;
    f.rate = rate;
    f.version = version;
    return f;
}

// MP3 decoders resynchronise on anything that looks like a frame, so random
// bytes can "decode" to noise. A real MP3 starts (after an ID3v2 tag and any
// zero padding) with a frame header that a second one follows.
bool looks_like_mp3(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    std::size_t pos = 0;
    if (n >= 10 && p[0] == 'I' && p[1] == 'D' && p[2] == '3') {
        if ((p[6] | p[7] | p[8] | p[9]) & 0x80) return false;
        const std::size_t size =
            (std::size_t(p[6]) << 21) | (std::size_t(p[7]) << 14) | (std::size_t(p[8]) << 7) | p[9];
        pos = 10 + size + ((p[5] & 0x10) ? 10 : 0);
    }
    while (pos < n && p[pos] == 0) ++pos;
    if (pos + 4 > n) return false;
    const Mp3Frame first = parse_mp3_header(p + pos);
    if (first.length == 0) return false;
    const std::size_t next = pos + first.length;
    if (next + 4 > n) return next <= n;  // a single, complete frame
    const Mp3Frame second = parse_mp3_header(p + next);
    return second.length != 0 && second.rate == first.rate && second.version == first.version;
}

std::string rate_text(double rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f Hz", rate);
    return buf;
}

}  // namespace

bool init_audio_decoding() {
    std::lock_guard<std::mutex> lock(sox_mutex());
    static bool ok = [] {
        sox_globals_t* g = sox_get_globals();
        g->output_message_handler = capture_sox_message;
        g->verbosity = 2;
        return sox_init() == SOX_SUCCESS && sox_format_init() == SOX_SUCCESS;
    }();
    return ok;
}

DecodedAudio decode_recording(std::string_view bytes, const std::string& format, unsigned expected_rate,
                              double max_seconds, unsigned output_rate) {
    DecodedAudio result;
    const bool wav = format == "wav";
    if (bytes.empty()) {
        result.error = kNoAudioMessage;
        return result;
    }
    if (!wav && !looks_like_mp3(bytes)) {
        result.error = "the recording is not an MP3 stream (no MPEG audio layer III frames at its start)";
        return result;
    }
    if (wav && (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE")) {
        result.error = "the recording is not a WAV file (it does not start with a RIFF/WAVE header)";
        return result;
    }

    std::lock_guard<std::mutex> lock(sox_mutex());
    g_sox_message.clear();
    const auto decoder_said = [] {
        std::string said = g_sox_message;
        // libsox names the file it opened; here there is none.
        const std::string no_name = "can't open input file `': ";
        if (said.compare(0, no_name.size(), no_name) == 0) said.erase(0, no_name.size());
        return said.empty() ? std::string() : " (" + said + ")";
    };
    // libsox reads through a stdio stream over the buffer and never writes.
    std::unique_ptr<sox_format_t, FormatClose> in(
        sox_open_mem_read(const_cast<char*>(bytes.data()), bytes.size(), nullptr, nullptr, wav ? "wav" : "mp3"));
    if (!in) {
        result.error = std::string("the recording cannot be decoded as ") + (wav ? "WAV" : "MP3") + decoder_said();
        return result;
    }
    const sox_signalinfo_t signal = in->signal;
    if (wav && (in->encoding.encoding != SOX_ENCODING_SIGN2 || in->encoding.bits_per_sample != 16)) {
        result.error = "the WAV recording is not 16-bit PCM; send RIFF PCM with 16-bit samples";
        return result;
    }
    if (signal.channels != 1 && signal.channels != 2) {
        result.error = "the recording has " + std::to_string(signal.channels) + " channels; send mono or stereo";
        return result;
    }
    if (std::fabs(signal.rate - expected_rate) > 0.5) {
        result.error = "the recording's sample rate is " + rate_text(signal.rate) + " but EngSerViceType \"" +
                       (expected_rate == 8000 ? "8k" : "16k") + "\" needs " + rate_text(expected_rate);
        return result;
    }

    sox_signalinfo_t out_signal = signal;
    out_signal.rate = output_rate;
    out_signal.channels = 1;
    out_signal.length = SOX_UNKNOWN_LEN;
    sox_encodinginfo_t out_encoding = in->encoding;
    out_encoding.encoding = SOX_ENCODING_SIGN2;
    out_encoding.bits_per_sample = 16;
    std::unique_ptr<sox_effects_chain_t, ChainDelete> chain(sox_create_effects_chain(&in->encoding, &out_encoding));
    if (!chain) {
        result.error = "the recording cannot be decoded (no memory for the decoder)";
        return result;
    }
    sox_signalinfo_t current = signal;
    char* input_args[] = {reinterpret_cast<char*>(in.get())};
    bool built = add_effect(chain.get(), "input", &current, &signal, 1, input_args);
    if (built && signal.channels != 1) built = add_effect(chain.get(), "channels", &current, &out_signal, 0, nullptr);
    if (built && std::fabs(signal.rate - output_rate) > 0.5) {
        char quality[] = "-h";
        char* rate_args[] = {quality};
        built = add_effect(chain.get(), "rate", &current, &out_signal, 1, rate_args);
    }
    Collector collector;
    collector.out = &result.samples;
    collector.limit = static_cast<std::size_t>(max_seconds * output_rate);
    if (built) {
        std::unique_ptr<sox_effect_t, EffectFree> e(sox_create_effect(collector_handler()));
        if (e) {
            *static_cast<Collector**>(e->priv) = &collector;
            built = sox_add_effect(chain.get(), e.get(), &current, &out_signal) == SOX_SUCCESS;
        } else {
            built = false;
        }
    }
    if (!built) {
        result.error =
            "the recording cannot be converted to " + std::to_string(output_rate / 1000) + " kHz mono" + decoder_said();
        result.samples.clear();
        return result;
    }
    if (wav) {
        // Sized from the bytes actually present, never from the header's claim.
        const double frames = static_cast<double>(bytes.size()) / (2.0 * signal.channels);
        const double estimate = frames * output_rate / signal.rate + 1024;
        result.samples.reserve(
            static_cast<std::size_t>(std::min(estimate, static_cast<double>(collector.limit) + 1024)));
    }
    sox_flow_effects(chain.get(), nullptr, nullptr);
    const std::uint64_t frames_read = in->olength / signal.channels;

    if (collector.over_limit) {
        result.error = "the recording is longer than the " + std::to_string(static_cast<long>(max_seconds)) +
                       " seconds this service accepts";
        result.samples.clear();
        return result;
    }
    if (in->sox_errno != 0) {
        result.error = std::string("the recording is damaged: ") + in->sox_errstr;
        result.samples.clear();
        return result;
    }
    // A WAV header states how many samples follow; fewer means the file was cut.
    // (Streaming writers put 0 or a huge placeholder there: no check then.)
    if (wav && signal.length != 0 && signal.length != SOX_UNKNOWN_LEN && signal.length * 2 < 0x7ffff000u &&
        in->olength < signal.length) {
        result.error = "the WAV recording is truncated: its header announces " +
                       std::to_string(signal.length / signal.channels) + " sample frames but only " +
                       std::to_string(frames_read) + " follow";
        result.samples.clear();
        return result;
    }
    // A header with no data chunk, a data chunk of 0 bytes, or an MP3 whose
    // frames decode to nothing.
    if (frames_read == 0 || result.samples.empty()) {
        result.error = kNoAudioMessage;
        result.samples.clear();
        return result;
    }
    result.duration_ms =
        static_cast<std::int64_t>(std::llround(static_cast<double>(frames_read) * 1000.0 / signal.rate));
    return result;
}

}  // namespace dictra_local
