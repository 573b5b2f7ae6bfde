/*
 * Turns an entry into something ready to submit, or into the row that says why it cannot be, and
 * later builds the row of its submission. prepare_entry times plan_and_convert and maps its three
 * results: stopped gives nullopt, refused gives a PreparedEntry with refused set, and yes gives
 * one with config and source filled. sent_row takes that PreparedEntry back and joins its figures
 * with the outcome.
 */
#include "prepare_entry.h"

#include <chrono>
#include <new>

#include "audio_convert.h"
#include "entry_row.h"

namespace dictra_cli {

namespace {

using Clock = std::chrono::steady_clock;

Row failed_row(const std::string& path, const std::string& kind, const std::string& message) {
    Row row;
    row.path = path;
    row.error = kind + ": " + message;
    return row;
}

long long micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

enum class Prepared { Yes, Refused, Stopped };

// Plans the entry and converts it where the plan says so; Refused with the
// refusal when it cannot be sent. `waited` gets the time in may_convert.
Prepared plan_and_convert(const Entry& entry, const EntryPolicy& policy, const std::function<bool()>& may_convert,
                          PreparedEntry& prepared, Refusal& refusal, long long& waited) {
    SendPlan plan;
    const bool planned = plan_entry(entry, policy.plan, plan, refusal);
    prepared.audio_ms = plan.audio_ms;  // from the header, also for a refusal
    if (!planned) return Prepared::Refused;
    prepared.split = plan.split;
    prepared.rate = plan.rate;
    if (plan.convert) {
        const Clock::time_point asked = Clock::now();
        // may_convert may wait, so this call alone is timed into waited; an entry without
        // conversion leaves the caller's 0 in place.
        const bool may = may_convert();
        waited = micros_since(asked);
        if (!may) return Prepared::Stopped;
        Conversion converted;
        bool done = false;
        // Running out of memory on a large recording becomes that entry's refusal: done stays
        // false, so the check below returns Refused.
        try {
            done = convert_recording(plan.decoder, converted, refusal);
        } catch (const std::bad_alloc&) {
            refusal = {"InternalError", "not enough memory to convert the recording"};
        }
        plan.decoder = ombrel_dictra::audio::AudioDecoder();  // the file is closed before the upload
        if (!done) return Prepared::Refused;
        prepared.audio_ms = converted.audio_ms;
        prepared.audio = std::move(converted.wav);
        prepared.send_audio = true;
    }
    prepared.config = OmbrelDictraConfig{policy.secret_id, policy.secret_key, plan.settings.engine,
                                         plan.settings.source, plan.settings.format};
    prepared.source = plan.source;
    return Prepared::Yes;
}

}  // namespace

std::optional<PreparedEntry> prepare_entry(const Entry& entry, const EntryPolicy& policy,
                                           const std::function<bool()>& may_convert) {
    const Clock::time_point began = Clock::now();
    PreparedEntry prepared;
    Refusal refusal;
    long long waited = 0;
    const Prepared how = plan_and_convert(entry, policy, may_convert, prepared, refusal, waited);
    if (how == Prepared::Stopped) return std::nullopt;
    if (how == Prepared::Refused) {
        prepared.audio.clear();
        prepared.refused = failed_row(entry.text, refusal.kind, refusal.message);
        prepared.refused->audio_ms = prepared.audio_ms;
    }
    // With 900 ms from start to end and 600 ms of them spent waiting, prepare_us is 300000 and a
    // refused row shows 300 ms.
    prepared.prepare_us = micros_since(began) - waited;
    if (prepared.refused) prepared.refused->ms = prepared.prepare_us / 1000;
    return prepared;
}

Row sent_row(const Entry& entry, const PreparedEntry& prepared, const OmbrelDictraOutcome& outcome,
             const AnswerFields& fields) {
    Row row = row_for(entry.text, outcome, fields);
    // The microseconds are added before the division so that fractions are not lost twice: 1600
    // and 2700 give 4300, so 4 ms, where dividing each first would give 3.
    row.ms = (prepared.prepare_us + outcome.timings.total_us) / 1000;
    row.audio_ms = prepared.audio_ms;
    row.engine = prepared.config.EngSerViceType;
    row.format = prepared.config.VoiceFormat;
    row.source = prepared.source;
    return row;
}

}  // namespace dictra_cli
