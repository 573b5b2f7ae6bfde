#include "submit_entry.h"

#include <chrono>

#include "detect.h"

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

Row row_for(const std::string& path, const OmbrelDictraOutcome& outcome) {
    Row row;
    row.path = path;
    row.http_status = outcome.http_status;
    if (outcome.ok()) {
        row.answer = outcome.answer;
        row.ok = is_success(outcome);
        if (!row.ok) row.error = "HTTPStatus: HTTP " + std::to_string(outcome.http_status);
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
    auto finish = [&](Row row) {
        row.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
        return row;
    };
    if (!entry.problem.empty()) return finish(failed_row(entry.text, "FileError", entry.problem));

    SendSettings settings;
    Refusal refusal;
    const bool planned = entry.is_url
                             ? settings_for_url(entry.text, policy.engine, policy.voice_format, settings, refusal)
                             : settings_for_file(entry.text, policy.engine, policy.voice_format, settings, refusal);
    if (!planned) return finish(failed_row(entry.text, refusal.kind, refusal.message));
    if (!client.SetOmbrelConfig(policy.secret_id, policy.secret_key, settings.engine, settings.source,
                                settings.format)) {
        return finish(failed_row(entry.text, "InvalidArgument",
                                 "the client refused the settings " + settings.engine + "/" + settings.format));
    }

    std::optional<Row> last;
    for (int attempt = 0; attempt <= policy.retries; ++attempt) {
        if (attempt > 0 && !stop.sleep_until(Clock::now() + policy.backoff.delay(attempt - 1, random))) break;
        if (!stop.sleep_until(rate.reserve(Clock::now()))) break;
        const OmbrelDictraOutcome outcome = client.Submit(entry.text);
        last = row_for(entry.text, outcome);
        last->attempts = attempt + 1;
        if (!worth_retrying(outcome)) break;
    }
    if (!last) return std::nullopt;  // stopped before the first try
    return finish(*last);
}

}  // namespace dictra_cli
