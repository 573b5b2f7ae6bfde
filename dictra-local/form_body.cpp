#include "form_body.h"

#include <set>

namespace dictra_local {

namespace {

int hex_value_upper(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_key_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string describe_byte(unsigned char c) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "0x";
    out += digits[c >> 4];
    out += digits[c & 15];
    return out;
}

}  // namespace

bool is_unreserved(unsigned char c) { return is_key_char(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

std::string canonical_percent_encode(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::optional<std::string> canonical_percent_decode(std::string_view text, std::string* why) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            if (text.size() - i < 3) {
                if (why) *why = "a \"%\" at position " + std::to_string(i) + " is not followed by two hex digits";
                return std::nullopt;
            }
            const int hi = hex_value_upper(text[i + 1]);
            const int lo = hex_value_upper(text[i + 2]);
            if (hi < 0 || lo < 0) {
                if (why)
                    *why = "\"" + std::string(text.substr(i, 3)) + "\" at position " + std::to_string(i) +
                           " is not \"%\" and two upper-case hex digits";
                return std::nullopt;
            }
            const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
            if (is_unreserved(decoded)) {
                if (why)
                    *why = "\"" + std::string(text.substr(i, 3)) + "\" at position " + std::to_string(i) +
                           " encodes \"" + static_cast<char>(decoded) + "\", which must be written literally";
                return std::nullopt;
            }
            out += static_cast<char>(decoded);
            i += 2;
        } else if (is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            if (why) {
                if (c >= 0x21 && c <= 0x7e)
                    *why = std::string("\"") + static_cast<char>(c) + "\" at position " + std::to_string(i) +
                           " must be percent-encoded as \"" +
                           canonical_percent_encode(std::string(1, static_cast<char>(c))) + "\"";
                else
                    *why =
                        "byte " + describe_byte(c) + " at position " + std::to_string(i) + " must be percent-encoded";
            }
            return std::nullopt;
        }
    }
    return out;
}

FormParse parse_form_body(std::string_view body) {
    FormParse result;
    if (body.empty()) {
        result.error = "the body is empty; it must hold the request's key=value pairs";
        return result;
    }
    for (std::size_t i = 0; i < body.size(); ++i) {
        const auto c = static_cast<unsigned char>(body[i]);
        if (c < 0x21 || c > 0x7e) {
            result.error = "the body holds byte " + describe_byte(c) + " at offset " + std::to_string(i) +
                           "; a form body is printable ASCII only (spaces and other bytes are percent-encoded)";
            return result;
        }
    }
    std::set<std::string, std::less<>> seen;
    std::size_t start = 0;
    std::size_t index = 0;
    while (start <= body.size()) {
        std::size_t end = body.find('&', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view pair = body.substr(start, end - start);
        ++index;
        if (pair.empty()) {
            result.error = "pair " + std::to_string(index) +
                           " of the body is empty (two \"&\" in a row, or an \"&\" at the start or end)";
            return result;
        }
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            result.error =
                "pair " + std::to_string(index) + " (\"" + std::string(pair.substr(0, 40)) + "\") has no \"=\"";
            return result;
        }
        const std::string_view key = pair.substr(0, eq);
        const std::string_view raw = pair.substr(eq + 1);
        if (key.empty()) {
            result.error = "pair " + std::to_string(index) + " has an empty key";
            return result;
        }
        for (char k : key) {
            if (!is_key_char(static_cast<unsigned char>(k))) {
                result.error = "the key \"" + std::string(key.substr(0, 40)) + "\" of pair " + std::to_string(index) +
                               " holds \"" + k + "\"; keys are letters and digits, never encoded";
                return result;
            }
        }
        if (!seen.insert(std::string(key)).second) {
            result.error = "the key \"" + std::string(key) + "\" occurs more than once";
            return result;
        }
        std::string why;
        auto value = canonical_percent_decode(raw, &why);
        if (!value) {
            result.error = "the value of \"" + std::string(key) + "\" is not in canonical percent-encoding: " + why;
            return result;
        }
        result.pairs.push_back(FormPair{std::string(key), std::move(*value)});
        if (end == body.size()) break;
        start = end + 1;
    }
    return result;
}

}  // namespace dictra_local
