#include "audio_decode.h"

#include <sox.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>

#include "ombrel_files/recording_kind.h"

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
    // The decoders resynchronise on anything that looks like a frame or a
    // header, so the bytes must say what they are first.
    const ombrel_dictra::files::RecordingKind kind =
        ombrel_dictra::files::sniff_recording(ombrel_dictra::files::BytesInMemory(bytes)).kind;
    if (!wav && kind != ombrel_dictra::files::RecordingKind::Mp3) {
        result.error = "the recording is not an MP3 stream (no MPEG audio layer III frames at its start)";
        return result;
    }
    if (wav && kind != ombrel_dictra::files::RecordingKind::Wav) {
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
