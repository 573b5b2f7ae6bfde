#include "send_plan.h"

#include <cstdio>

#include "audio_file.h"

namespace dictra_cli {

namespace {

using ombrel_dictra::audio::AudioDecoder;
using ombrel_dictra::audio::AudioError;

unsigned rate_option(const std::string& engine) { return engine == "8k" ? 8000 : engine == "16k" ? 16000 : 0; }

// A file sent as the user labelled it, whatever it holds: it only has to
// be a regular file, and its engine is read from it unless --engine fixed it.
bool plan_labelled_file(const Entry& entry, const PlanOptions& options, SendPlan& plan, Refusal& refusal) {
    plan.settings = SendSettings{options.engine, "1", options.voice_format};
    AudioDecoder decoder;
    AudioError error;
    const bool read = decoder.open(entry.text, 0, error);
    if (!read && error.kind == "FileError") {
        refusal = {error.kind, error.message};
        return false;
    }
    if (options.engine == "auto") {
        if (!read) {
            refusal = {"NotAudio", "no sample rate in the recording's header (give --engine)"};
            return false;
        }
        plan.settings.engine = engine_for_rate(decoder.info().rate);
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

// The decoder's refusal; one it cannot read at all names what it saw.
Refusal refusal_of(const AudioError& error) {
    if (error.kind == "NotAudio" && error.message.rfind("unknown format", 0) == 0)
        return {error.kind, "not a recording dictra can read: " + error.message};
    return {error.kind, error.message};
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
    plan.decoder = AudioDecoder();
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

    AudioError error;
    if (!plan.decoder.open(entry.text, rate_option(options.engine), error)) {
        refusal = refusal_of(error);
        return false;
    }
    const ombrel_dictra::audio::AudioInfo& info = plan.decoder.info();
    plan.audio_ms = info.duration_ms > 0 ? info.duration_ms : 0;
    const unsigned rate = plan.decoder.output_rate();
    const std::string source = describe_source(info);
    if (service_takes_as_is(info, options.engine)) {
        plan.settings = SendSettings{engine_for_rate(info.rate), "1", voice_format_of(info)};
        plan.decoder = AudioDecoder();  // the client reads the file itself
        return plan_split(options, rate, source, plan, refusal);
    }
    if (options.convert == "never") {
        refusal = {"UnsupportedAudio",
                   describe_for_refusal(info) + ": the service takes 16-bit mono PCM WAV or MP3 at 8000 or 16000 Hz" +
                       (options.engine == "auto"
                            ? ""
                            : " (" + options.engine + ": " + (options.engine == "8k" ? "8000" : "16000") + " Hz)") +
                       "; use --convert auto"};
        return false;
    }
    plan.settings = SendSettings{engine_for_rate(rate), "1", "wav"};
    plan.convert = true;
    plan.source = source;
    return plan_split(options, rate, source, plan, refusal);
}

}  // namespace dictra_cli
