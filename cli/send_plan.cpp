#include "send_plan.h"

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

}  // namespace

bool plan_entry(const Entry& entry, const PlanOptions& options, SendPlan& plan, Refusal& refusal) {
    if (!entry.problem.empty()) {
        refusal = {"FileError", entry.problem};
        return false;
    }
    if (entry.is_url) return settings_for_url(entry.text, options.engine, options.voice_format, plan.settings, refusal);
    if (options.voice_format != "auto") return plan_labelled_file(entry, options, plan, refusal);

    if (!open_recording(entry.text, plan.recording, refusal)) return false;
    const AudioHeader& header = plan.recording.header;
    plan.audio_ms = header.duration_ms();
    // Nothing to recognise, whatever its form: never sent.
    if (header.frames == 0) {
        refusal = {"EmptyAudio", "the recording holds no samples"};
        return false;
    }
    if (service_takes_as_is(header, options.engine)) {
        plan.settings = SendSettings{engine_for_rate(header.rate), "1", format_name(header.format)};
        plan.recording.close();  // the client reads the file itself
        return true;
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
    const unsigned rate = target_rate_for(header, options.engine);
    plan.settings = SendSettings{engine_for_rate(rate), "1", "wav"};
    plan.convert = true;
    plan.source = header.describe();
    return true;
}

}  // namespace dictra_cli
