/*
 * Turns the outcome of a request into a reading: the text on success, otherwise one line of error.
 * The answer is parsed as JSON and the caller's JSON Pointers pick the text or the error object
 * out of it. An answer that is not JSON, or lacks the field, gives an empty text or no reason
 * rather than an exception.
 */
#include "ombrel_dictra/answer_fields.h"

#include <nlohmann/json.hpp>

namespace ombrel_dictra {
namespace audio {

namespace {

// The value at the pointer, or nullptr.
const nlohmann::json* find(const nlohmann::json& json, const std::string& pointer) {
    try {
        const nlohmann::json::json_pointer where(pointer);
        if (!json.contains(where)) return nullptr;
        // Points into the caller's document, which must outlive the result.
        return &json.at(where);
    } catch (const nlohmann::json::exception&) {
        return nullptr;  // e.g. an array index that is not a number
    }
}

// With exceptions off, malformed input gives a discarded value, which callers test before looking
// anything up.
nlohmann::json parse(const std::string& answer) { return nlohmann::json::parse(answer, nullptr, false); }

void drop_line_breaks(std::string& text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
}

}  // namespace

std::string check_json_pointer(const std::string& pointer) {
    try {
        const nlohmann::json::json_pointer parsed(pointer);
        (void)parsed;
        return "";
    } catch (const nlohmann::json::exception&) {
        return "\"" + pointer + "\" is not a JSON Pointer (RFC 6901: empty, or /name/name..., ~0 for ~, ~1 for /)";
    }
}

std::string text_of_answer(const std::string& answer, const std::string& pointer) {
    const nlohmann::json json = parse(answer);
    if (json.is_discarded()) return "";
    const nlohmann::json* value = find(json, pointer);
    return value && value->is_string() ? value->get<std::string>() : "";
}

std::optional<std::string> reason_of_answer(const std::string& answer, const std::string& pointer) {
    const nlohmann::json json = parse(answer);
    if (json.is_discarded()) return std::nullopt;
    const nlohmann::json* value = find(json, pointer);
    if (!value || !value->is_object()) return std::nullopt;
    // A member that is not a string is kept as its JSON text: the number 42 gives "42", and null
    // gives "null", not an empty string.
    auto text = [&](const char* name) {
        const auto it = value->find(name);
        if (it == value->end()) return std::string();
        return it->is_string() ? it->get<std::string>()
                               : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    const std::string code = text("code"), message = text("message");
    // An empty string counts as absent, so code "E1" with message "" gives "E1" without a stray
    // colon.
    if (code.empty() && message.empty()) return std::nullopt;
    if (code.empty()) return message;
    if (message.empty()) return code;
    return code + ": " + message;
}

bool is_success(const OmbrelDictraOutcome& outcome) {
    return outcome.ok() && outcome.http_status >= 200 && outcome.http_status <= 299;
}

AnswerReading read_outcome(const OmbrelDictraOutcome& outcome, const AnswerFields& fields) {
    AnswerReading reading;
    if (outcome.ok()) {
        reading.ok = is_success(outcome);
        if (reading.ok) {
            // An empty text here leaves ok true: a 2xx answer without the field is still a
            // success.
            reading.text = text_of_answer(outcome.answer, fields.text_pointer);
        } else {
            // The request completed but the status is outside 200 to 299; without a readable
            // reason the line ends after the number, as in "HTTPStatus: HTTP 503".
            reading.error = "HTTPStatus: HTTP " + std::to_string(outcome.http_status);
            if (const auto reason = reason_of_answer(outcome.answer, fields.error_pointer))
                reading.error += " " + *reason;
        }
    } else {
        const std::string& why = outcome.detail.empty() ? outcome.message : outcome.detail;
        reading.error = std::string(OmbrelDictraStatusName(outcome.status)) + ": " + why;
        drop_line_breaks(reading.error);
    }
    return reading;
}

}  // namespace audio
}  // namespace ombrel_dictra
