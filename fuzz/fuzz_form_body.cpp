// The local service's form-body reader (parse_form_body) against outside
// bytes and against bodies built here from random maps.
//
// 1. The input itself as a body. The reader must accept it exactly when a
//    grammar check written here does: "key=value" pairs joined by "&", keys
//    non-empty letters and digits, each once, values in canonical
//    percent-encoding. When it accepts, the pairs come in body order, and
//    re-encoding each decoded value with an encoder written here gives the
//    text after its "=" back, so the body is rebuilt byte for byte. When it
//    rejects, its message is printable text (the service quotes it in the
//    response) and it stopped before the last pair.
// 2. A map drawn from the input (unique letter-and-digit keys, values of any
//    bytes), encoded canonically and joined: the reader accepts it and gives
//    every pair back in order. An empty map is the empty body, which it
//    rejects.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "form_body.h"
#include "fuzz_check.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

bool is_key_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string encode(const std::string& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (ombrel_fuzz::is_unreserved(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The body split at every "&" (an empty body is one empty pair).
std::vector<std::string> split(const std::string& body) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = body.find('&', start);
        if (end == std::string::npos) {
            parts.push_back(body.substr(start));
            return parts;
        }
        parts.push_back(body.substr(start, end - start));
        start = end + 1;
    }
}

// The grammar the service accepts, checked independently of the reader.
bool well_formed(const std::string& body) {
    std::set<std::string> keys;
    for (const std::string& part : split(body)) {
        const std::size_t eq = part.find('=');
        if (eq == std::string::npos || eq == 0) return false;
        const std::string key = part.substr(0, eq);
        for (unsigned char c : key)
            if (!is_key_char(c)) return false;
        if (!keys.insert(key).second) return false;
        if (!ombrel_fuzz::is_canonical_percent_encoding(part.substr(eq + 1))) return false;
    }
    return true;
}

// The reader is given bytes with nothing after them (libFuzzer's input, or a
// buffer of exactly the body's size), so ASan sees a read one past the end;
// a std::string would hide it behind its terminating NUL.
dictra_local::FormParse parse_exact(std::string_view body) {
    if (body.empty()) return dictra_local::parse_form_body(body);
    const std::vector<char> exact(body.begin(), body.end());
    return dictra_local::parse_form_body(std::string_view(exact.data(), exact.size()));
}

void check_input_as_body(std::string_view input) {
    const std::string body(input);
    const dictra_local::FormParse parsed = dictra_local::parse_form_body(input);
    const bool accepted = parsed.error.empty();
    FUZZ_CHECK(accepted == well_formed(body));

    if (!accepted) {
        for (unsigned char c : parsed.error) FUZZ_CHECK(c >= 0x20 && c <= 0x7e);
        FUZZ_CHECK(parsed.pairs.size() < split(body).size());
        return;
    }

    const std::vector<std::string> parts = split(body);
    FUZZ_CHECK(parsed.pairs.size() == parts.size());
    std::set<std::string> keys;
    std::string rebuilt;
    for (std::size_t i = 0; i < parsed.pairs.size(); ++i) {
        const dictra_local::FormPair& pair = parsed.pairs[i];
        FUZZ_CHECK(keys.insert(pair.key).second);
        FUZZ_CHECK(parts[i] == pair.key + "=" + encode(pair.value));
        FUZZ_CHECK(dictra_local::canonical_percent_encode(pair.value) == encode(pair.value));
        if (i != 0) rebuilt += '&';
        rebuilt += pair.key + "=" + encode(pair.value);
    }
    FUZZ_CHECK(rebuilt == body);
}

void check_map_round_trip(FuzzedDataProvider& in) {
    static const char key_chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Pairs map;
    std::set<std::string> keys;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(1, 16);
        std::string key;
        for (std::size_t k = 0; k < length; ++k) key += key_chars[in.ConsumeIntegralInRange<std::size_t>(0, 61)];
        std::string value = in.ConsumeRandomLengthString(128);
        if (keys.insert(key).second) map.emplace_back(std::move(key), std::move(value));
    }

    std::string body;
    for (std::size_t i = 0; i < map.size(); ++i) {
        if (i != 0) body += '&';
        body += map[i].first + "=" + encode(map[i].second);
    }
    const dictra_local::FormParse parsed = parse_exact(body);
    if (map.empty()) {
        FUZZ_CHECK(!parsed.error.empty());
        return;
    }
    FUZZ_CHECK(parsed.error.empty());
    FUZZ_CHECK(parsed.pairs.size() == map.size());
    for (std::size_t i = 0; i < map.size(); ++i) {
        FUZZ_CHECK(parsed.pairs[i].key == map[i].first);
        FUZZ_CHECK(parsed.pairs[i].value == map[i].second);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_input_as_body(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider in(data, size);
    check_map_round_trip(in);
    return 0;
}
