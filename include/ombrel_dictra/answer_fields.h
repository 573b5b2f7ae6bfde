// The parts of the service's answer people want in columns of their own:
// the recognised text, and the service's own reason for a refusal. Both are
// found by RFC 6901 JSON Pointers, so that another answer shape needs only
// other pointers. Part of the audio component (OmbrelDictra::audio).
//
// Thread safety: pure functions. Errors: an answer that is not JSON, or
// holds nothing at the pointer, gives "" (or nullopt); nothing throws.
#pragma once

#include <optional>
#include <string>

#include "ombrel_dictra/outcome.h"
#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

struct AnswerFields {
    std::string text_pointer = "/result";
    std::string error_pointer = "/error";
};

// "" when the pointer is a valid RFC 6901 JSON Pointer, else why not.
OMBREL_DICTRA_API std::string check_json_pointer(const std::string& pointer);

// The string at the pointer in a JSON answer; "" when the answer is not
// JSON or holds no string there.
OMBREL_DICTRA_API std::string text_of_answer(const std::string& answer, const std::string& pointer);

// "UnsupportedAudio: the recording's sample rate is ..." from an object
// with "code" and "message" (either may be missing) at the pointer; nullopt
// when the answer has neither.
OMBREL_DICTRA_API std::optional<std::string> reason_of_answer(const std::string& answer, const std::string& pointer);

// An answer with a 2xx status.
OMBREL_DICTRA_API bool is_success(const OmbrelDictraOutcome& outcome);

// What one submission's outcome says: ok (a 2xx answer) with the text at
// fields.text_pointer, or the error in words: "HTTPStatus: HTTP 503" and
// the service's own reason after it, or the status's name and the detail
// ("Timeout: ..."), without trailing line breaks.
struct AnswerReading {
    bool ok = false;
    std::string text;
    std::string error;
};
OMBREL_DICTRA_API AnswerReading read_outcome(const OmbrelDictraOutcome& outcome, const AnswerFields& fields);

}  // namespace audio
}  // namespace ombrel_dictra
