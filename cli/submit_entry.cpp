/*
 * Takes one entry through its plan, an optional conversion, the client's settings and a loop of
 * tries, and turns whatever ended it into a row. A failure before the first request becomes a row
 * at once; an outcome of the client goes through row_for and may be tried again. A stop is noticed
 * on entry and in the waits before a try, so a request already begun is left to return.
 */
#include "submit_entry.h"

#include <chrono>
#include <new>

#include "audio_convert.h"

namespace dictra_cli {

namespace {

using Clock = std::chrono::steady_clock;

Row failed_row(const std::string& path, const std::string& kind, const std::string& message) {
    Row row;
    row.path = path;
    row.error = kind + ": " + message;
    return row;
}

}  // namespace

Row row_for(const std::string& path, const OmbrelDictraOutcome& outcome, const AnswerFields& fields) {
    Row row;
    row.path = path;
    row.http_status = outcome.http_status;
    // An outcome that is ok() carries an HTTP answer, which may still be a refusal: is_success
    // tells the two apart, and the answer is kept in both cases.
    if (outcome.ok()) {
        row.answer = outcome.answer;
        row.ok = is_success(outcome);
        if (row.ok) {
            row.text = text_of_answer(outcome.answer, fields.text_pointer);
        } else {
            row.error = "HTTPStatus: HTTP " + std::to_string(outcome.http_status);
            if (const auto reason = reason_of_answer(outcome.answer, fields.error_pointer)) row.error += " " + *reason;
        }
    } else {
        const std::string& why = outcome.detail.empty() ? outcome.message : outcome.detail;
        row.error = std::string(OmbrelDictraStatusName(outcome.status)) + ": " + why;
        while (!row.error.empty() && row.error.back() == '\n') row.error.pop_back();
    }
    return row;
}

std::optional<Row> submit_entry(const Entry& entry, OmbrelDictraApi& client, const SubmitPolicy& policy,
                                RateLimiter& rate, StopSignal& stop, std::mt19937_64& random) {
    if (stop.stopping()) return std::nullopt;
    const Clock::time_point began = Clock::now();
    SendPlan plan;
    // Reads plan when called, so audio_ms is the header's length before the conversion and the
    // counted one after it. The time includes planning and waits.
    auto finish = [&](Row row) {
        row.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        row.audio_ms = plan.audio_ms;
        return row;
    };

    Refusal refusal;
    if (!plan_entry(entry, policy.plan, plan, refusal))
        return finish(failed_row(entry.text, refusal.kind, refusal.message));
    Conversion converted;
    if (plan.convert) {
        const unsigned target = plan.settings.engine == "8k" ? 8000 : 16000;
        bool done = false;
        // Running out of memory here fails this entry with a row of its own instead of reaching
        // the caller.
        try {
            done = convert_recording(plan.recording, target, converted, refusal);
        } catch (const std::bad_alloc&) {
            refusal = {"InternalError", "not enough memory to convert the recording"};
        }
        const unsigned source_rate = plan.recording.header.rate;
        plan.recording.close();  // the file is closed before the upload
        if (!done) return finish(failed_row(entry.text, refusal.kind, refusal.message));
        // Replaces the header's length with a counted one: 441000 frames at 44100 Hz give 10000
        // ms. Multiplying first keeps the fraction of a second.
        plan.audio_ms = static_cast<long long>(converted.source_frames * 1000 / source_rate);
    }
    if (!client.SetOmbrelConfig(policy.secret_id, policy.secret_key, plan.settings.engine, plan.settings.source,
                                plan.settings.format)) {
        return finish(
            failed_row(entry.text, "InvalidArgument",
                       "the client refused the settings " + plan.settings.engine + "/" + plan.settings.format));
    }

    std::optional<Row> last;
    // The first try is not a retry, so retries = 3 allows 4 tries. Leaving the loop after a try
    // keeps that try's row in last.
    for (int attempt = 0; attempt <= policy.retries; ++attempt) {
        if (attempt > 0) {
            if (policy.note) {
                policy.note("retrying " + entry.text + " (try " + std::to_string(attempt + 1) + " of " +
                            std::to_string(policy.retries + 1) + ") after " + last->error);
            }
            if (!stop.sleep_until(Clock::now() + policy.backoff.delay(attempt - 1, random))) break;
        }
        // Each try, retries included, reserves its own start, and only once its back-off is over.
        if (!stop.sleep_until(rate.reserve(Clock::now()))) break;
        const OmbrelDictraOutcome outcome =
            plan.convert ? client.SubmitAudio(converted.wav) : client.Submit(entry.text);
        last = row_for(entry.text, outcome, policy.fields);
        last->attempts = attempt + 1;
        if (!worth_retrying(outcome)) break;
    }
    if (!last) return std::nullopt;  // stopped before the first try
    last->engine = plan.settings.engine;
    last->format = plan.settings.format;
    last->source = plan.source;
    return finish(*last);
}

}  // namespace dictra_cli
