// The parts of the service's answer people want in columns of their own:
// the recognised text, and the service's own reason for a refusal. Both are
// found by RFC 6901 JSON Pointers (--text-field, --error-field), so that
// another answer shape needs only other pointers.
#pragma once

#include <optional>
#include <string>

namespace dictra_cli {

struct AnswerFields {
    std::string text_pointer = "/result";
    std::string error_pointer = "/error";
};

// "" when the pointer is a valid RFC 6901 JSON Pointer, else why not.
std::string check_json_pointer(const std::string& pointer);

// The string at the pointer in a JSON answer; "" when the answer is not
// JSON or holds no string there.
std::string text_of_answer(const std::string& answer, const std::string& pointer);

// "UnsupportedAudio: the recording's sample rate is ..." from an object
// with "code" and "message" (either may be missing) at the pointer; nullopt
// when the answer has neither.
std::optional<std::string> reason_of_answer(const std::string& answer, const std::string& pointer);

}  // namespace dictra_cli
