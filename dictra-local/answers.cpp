#include "answers.h"

#include <nlohmann/json.hpp>

#include "request_log.h"

namespace dictra_local {

AnswerNote& note_of(Response& res) {
    if (auto* note = std::any_cast<AnswerNote>(&res.note)) return *note;
    AnswerNote fresh;
    fresh.request_id = new_request_id();
    return res.note.emplace<AnswerNote>(std::move(fresh));
}

const AnswerNote* find_note(const Response& res) { return std::any_cast<AnswerNote>(&res.note); }

void set_error_answer(Response& res, int status, const std::string& code, const std::string& message) {
    AnswerNote& note = note_of(res);
    res.status = status;
    note.outcome = code;
    res.content_type = "application/json";
    // ASCII only; bytes that are not UTF-8 (they can come from a client's
    // values) become U+FFFD instead of failing the answer.
    res.body = nlohmann::json({{"request_id", note.request_id}, {"error", {{"code", code}, {"message", message}}}})
                   .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace dictra_local
