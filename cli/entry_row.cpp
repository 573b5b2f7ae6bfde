#include "entry_row.h"

namespace dictra_cli {

namespace {

void drop_line_breaks(std::string& text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
}

}  // namespace

bool is_success(const OmbrelDictraOutcome& outcome) {
    return outcome.ok() && outcome.http_status >= 200 && outcome.http_status <= 299;
}

Row row_for(const std::string& path, const OmbrelDictraOutcome& outcome, const AnswerFields& fields) {
    Row row;
    row.path = path;
    row.http_status = outcome.http_status;
    row.attempts = outcome.attempts;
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
        drop_line_breaks(row.error);
    }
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
