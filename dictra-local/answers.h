// The service's words in its answers: its note on each request (the id in
// the answer and the log line, the outcome, the recording's length), which
// the HTTPS server carries with the answer, and its JSON error shape.
#pragma once

#include <cstdint>
#include <string>

#include "http_message.h"

namespace dictra_local {

struct AnswerNote {
    std::string request_id;      // a fresh UUID
    std::string outcome = "ok";  // "ok" or the error code
    std::int64_t audio_ms = -1;  // -1: no recording
};

// The answer's note, made with a fresh id the first time it is asked for.
AnswerNote& note_of(Response& res);
// The note, or null when the service never wrote one.
const AnswerNote* find_note(const Response& res);

// {"request_id", "error": {"code", "message"}}, code also the outcome.
void set_error_answer(Response& res, int status, const std::string& code, const std::string& message);

}  // namespace dictra_local
