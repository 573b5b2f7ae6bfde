#include "entry_row.h"

namespace dictra_cli {

namespace {

void drop_line_breaks(std::string& text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
}

}  // namespace

Row row_for(const std::string& path, const OmbrelDictraOutcome& outcome, const AnswerFields& fields) {
    Row row;
    row.path = path;
    row.http_status = outcome.http_status;
    row.attempts = outcome.attempts;
    if (outcome.ok()) row.answer = outcome.answer;
    ombrel_dictra::audio::AnswerReading reading = ombrel_dictra::audio::read_outcome(outcome, fields);
    row.ok = reading.ok;
    row.text = std::move(reading.text);
    row.error = std::move(reading.error);
    return row;
}

std::string retry_note(const std::string& path, const OmbrelDictraRetry& retry, int tries) {
    // An answer (429, 5xx) is named as its row would name it; the retry
    // does not carry the answer's body, so not the service's reason.
    std::string why = retry.status == OmbrelDictraStatus::Ok
                          ? "HTTPStatus: HTTP " + std::to_string(retry.http_status)
                          : std::string(OmbrelDictraStatusName(retry.status)) + ": " + retry.message;
    drop_line_breaks(why);
    return "retrying " + path + " (try " + std::to_string(retry.attempt + 1) + " of " + std::to_string(tries) +
           ") after " + why;
}

}  // namespace dictra_cli
