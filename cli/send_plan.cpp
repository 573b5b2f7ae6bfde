#include "send_plan.h"

#include <cstdio>

#include "audio_convert.h"

namespace dictra_cli {

namespace {

// A file sent as the user labelled it: only its type is checked, and its
// engine read from the header unless --engine fixed it.
bool plan_labelled_file(const Entry& entry, const PlanOptions& options, SendPlan& plan, Refusal& refusal) {
    plan.settings = SendSettings{options.engine, "1", options.voice_format};
    Sniffed sniffed;
    std::string reason;
    if (!sniff_file(entry.text, sniffed, reason)) {
        refusal = {"FileError", reason};
        return false;
    }
    if (options.engine == "auto") {
        if (sniffed.sample_rate == 0) {
            refusal = {"NotAudio", "no sample rate in the recording's header (give --engine)"};
            return false;
        }
        plan.settings.engine = engine_for_rate(sniffed.sample_rate);
    }
    return true;
}

// "12:34" or "1:02:03": a recording's length in a refusal.
std::string length_text(long long ms) {
    const long long s = ms / 1000;
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

unsigned rate_option(const std::string& engine) { return engine == "8k" ? 8000 : engine == "16k" ? 16000 : 0; }

// What libsndfile does not read, FFmpeg's libraries may: the recording is
// then converted (or split) from their decoder. Its refusal names what the
// file is when neither reads it.
bool plan_by_ffmpeg(const Entry& entry, const PlanOptions& options, SendPlan& plan, Refusal& refusal) {
    ombrel_dictra::audio::AudioError error;
    if (!plan.decoder.open(entry.text, rate_option(options.engine), error)) {
        // Neither reads it: said as before, with what FFmpeg saw in it.
        refusal = {error.kind, error.message.rfind("unknown format", 0) == 0
                                   ? "not a recording dictra can read: " + error.message
                                   : error.message};
        return false;
    }
    const auto& info = plan.decoder.info();
    plan.by_ffmpeg = true;
    plan.audio_ms = info.duration_ms > 0 ? info.duration_ms : 0;
    if (options.convert == "never") {
        refusal = {"UnsupportedAudio", info.describe +
                                           ": the service takes 16-bit mono PCM WAV or MP3 at 8000 or 16000 Hz; "
                                           "use --convert auto"};
        return false;
    }
    plan.rate = plan.decoder.output_rate();
    plan.settings = SendSettings{engine_for_rate(plan.rate), "1", "wav"};
    plan.convert = true;
    plan.source = info.describe;
    return true;
}

// Whether the recording goes in pieces: --split pauses always, auto when
// it is longer than a piece may be (or its length is unknown); never, and
// with --convert never, it goes whole, and fails when the service would
// refuse its length.
bool plan_split(const PlanOptions& options, unsigned rate, const std::string& describe, SendPlan& plan,
                Refusal& refusal) {
    const bool whole = options.split == "never" || options.convert == "never";
    if (whole) {
        if (plan.audio_ms > kServiceMaxAudioMs) {
            refusal = {"TooLong", "the recording lasts " + length_text(plan.audio_ms) +
                                      ", longer than the 600 seconds the service takes in one request; "
                                      "--split auto sends it in pieces"};
            return false;
        }
        return true;
    }
    if (options.split == "auto" && plan.audio_ms > 0 && plan.audio_ms <= options.max_piece_ms) return true;
    plan.split = true;
    plan.convert = false;
    plan.source = "in pieces from " + describe;
    plan.rate = rate;
    plan.settings = SendSettings{engine_for_rate(rate), "1", "wav"};
    plan.recording.close();
    plan.decoder = ombrel_dictra::audio::AudioDecoder();
    return true;
}

}  // namespace

bool plan_entry(const Entry& entry, const PlanOptions& options, SendPlan& plan, Refusal& refusal) {
    if (!entry.problem.empty()) {
        refusal = {"FileError", entry.problem};
        return false;
    }
    if (entry.is_url) return settings_for_url(entry.text, options.engine, options.voice_format, plan.settings, refusal);
    if (options.voice_format != "auto") return plan_labelled_file(entry, options, plan, refusal);

    if (!open_recording(entry.text, plan.recording, refusal)) {
        if (refusal.kind != "NotAudio") return false;
        return plan_by_ffmpeg(entry, options, plan, refusal) &&
               plan_split(options, plan.rate, plan.source, plan, refusal);
    }
    const AudioHeader header = plan.recording.header;
    plan.audio_ms = header.duration_ms();
    // Nothing to recognise, whatever its form: never sent.
    if (header.frames == 0) {
        refusal = {"EmptyAudio", "the recording holds no samples"};
        return false;
    }
    const unsigned rate = target_rate_for(header, options.engine);
    if (service_takes_as_is(header, options.engine)) {
        plan.settings = SendSettings{engine_for_rate(header.rate), "1", format_name(header.format)};
        plan.recording.close();  // the client reads the file itself
        return plan_split(options, rate, header.describe(), plan, refusal);
    }
    if (options.convert == "never") {
        refusal = {"UnsupportedAudio",
                   header.describe_for_refusal() +
                       ": the service takes 16-bit mono PCM WAV or MP3 at 8000 or 16000 Hz" +
                       (options.engine == "auto"
                            ? ""
                            : " (" + options.engine + ": " + (options.engine == "8k" ? "8000" : "16000") + " Hz)") +
                       "; use --convert auto"};
        return false;
    }
    plan.settings = SendSettings{engine_for_rate(rate), "1", "wav"};
    plan.convert = true;
    plan.source = header.describe();
    return plan_split(options, rate, plan.source, plan, refusal);
}

}  // namespace dictra_cli
