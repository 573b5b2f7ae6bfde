// Strict reading of an application/x-www-form-urlencoded body.
//
// The service accepts only the canonical form a careful client produces:
// printable ASCII, "key=value" pairs joined by "&", every key once, keys made
// of letters and digits, values percent-encoded exactly as the client's
// encoder does it (letters, digits and "-._~" literal, every other byte as
// "%XY" with upper-case hex digits, never "+" for a space).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictra_local {

struct FormPair {
    std::string key;
    std::string value;  // after one pass of percent-decoding
};

struct FormParse {
    std::vector<FormPair> pairs;  // in body order
    std::string error;            // empty on success: one sentence otherwise
};

// Splits and decodes body; on the first fault, error says what and where.
FormParse parse_form_body(std::string_view body);

// The byte is kept literal by the canonical encoding.
bool is_unreserved(unsigned char c);

// Decodes text that must be in canonical percent-encoding. Returns nullopt
// when it is not (stray "%", lower-case hex, an encoded unreserved byte, a
// literal byte that should have been encoded); *why then holds the reason.
std::optional<std::string> canonical_percent_decode(std::string_view text, std::string* why);

// Canonical percent-encoding, used to explain faults and in tests.
std::string canonical_percent_encode(std::string_view bytes);

}  // namespace dictra_local
