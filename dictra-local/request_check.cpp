/*
 * Decides whether a signed recognition request is well formed and genuine, and yields either what
 * the recogniser needs or the first error met. check_request takes the request through its
 * headers, the form body, the set of keys, the single values, and then SecretId, clock and
 * signature. Only after the signature matches is the recording decoded or the media directory
 * looked at, so the costly or revealing work is kept for genuine requests. The small parsers
 * accept one spelling of each value, and a refusal travels back as a ServiceError with a status, a
 * code and a message.
 */
#include "request_check.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <map>
#include <system_error>

#include "encrypt.h"
#include "form_body.h"
#include "http_head.h"

namespace dictra_local {

namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

// Keys every request carries, then the mode's own keys; Signature comes last.
const std::array<const char*, 11> kCommonKeys = {"Action",      "EngSerViceType", "Nonce",          "ProjectId",
                                                 "SecretId",    "SourceType",     "SubServiceType", "Timestamp",
                                                 "UsrAudioKey", "Version",        "VoiceFormat"};
// A key of one mode is unknown in the other, so these two lists must stay disjoint from each other
// and from the common keys.
const std::array<const char*, 2> kFileKeys = {"Data", "DataLen"};
const std::array<const char*, 1> kUrlKeys = {"Url"};

ServiceError fail(int status, std::string code, std::string message) {
    return ServiceError{status, std::move(code), std::move(message)};
}

// An empty message falls back to a general sentence that names the key.
ServiceError bad_value(const std::string& key, const std::string& message) {
    return fail(400, "InvalidParameterValue", message.empty() ? key + " has a wrong value" : message);
}

// A value shown inside a message: long ones are cut, so a message never
// carries a whole recording.
std::string shown(const std::string& value, std::size_t cut = 32) {
    // With the default cut, a value of 40 characters shows its first 32, then "..." and "(40
    // characters)"; one of exactly 32 is shown whole.
    if (value.size() <= cut) return "\"" + value + "\"";
    return "\"" + value.substr(0, cut) + "...\" (" + std::to_string(value.size()) + " characters)";
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    // Blank or empty input has no first character to keep; without this return the substr below
    // would start at npos and throw.
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

std::string lower(std::string s) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "Application/X-WWW-Form-Urlencoded; charset=UTF-8" passes: the part from ";" on is dropped, the
// rest trimmed and lowered. Without a ";" find gives npos and substr keeps the whole header.
bool is_form_content_type(const std::string& header) {
    // The media type (case-insensitive), optionally followed by parameters.
    const std::string type = lower(trim(std::string_view(header).substr(0, header.find(';'))));
    return type == kFormType;
}

// Empty text is refused here, since all_of alone would return true for it; the number parsers
// below rely on that.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// "%d" of a signed 32-bit integer: optional "-", no leading zeros, in range.
std::optional<std::int64_t> parse_int32_decimal(const std::string& s) {
    std::string_view digits = s;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative) digits.remove_prefix(1);
    // Ten digits are enough for every 32-bit value and keep v far inside 64 bits, so the loop
    // cannot overflow before the range check. A lone "-" fails here as well, having no digits
    // left.
    if (!all_digits(digits) || digits.size() > 10) return std::nullopt;
    if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
    // "-0" would be a second spelling of 0, which "%d" does not print.
    if (negative && digits == "0") return std::nullopt;
    std::int64_t v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    if (negative) v = -v;
    // Tested after the sign is applied, because the range is lopsided: "-2147483648" is accepted
    // and "2147483648" is not.
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return v;
}

// "%lu": digits, no leading zeros.
std::optional<std::uint64_t> parse_unsigned_decimal(const std::string& s) {
    // The largest 19-digit number is below 2^64, so the loop cannot wrap. Numbers of 20 digits are
    // refused, even those that would fit.
    if (!all_digits(s) || s.size() > 19) return std::nullopt;
    if (s.size() > 1 && s.front() == '0') return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v;
}

bool is_base64_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Expects a character that is_base64_char() accepted: whatever is not a letter, a digit or "+"
// gets 63, the value of "/".
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '+' ? 62 : 63;
}

// The number of bytes text decodes to, when it is exactly what a standard
// encoder writes: padded to a multiple of four, "=" only at the end, unused
// bits zero. Checked without decoding, so that a recording is decoded only
// once its request is known to be genuine.
std::optional<std::size_t> canonical_base64_size(const std::string& text, std::string* why) {
    // Empty text passes this and every later test and counts as 0 bytes.
    if (text.size() % 4 != 0) {
        *why = "its length " + std::to_string(text.size()) + " is not a multiple of 4";
        return std::nullopt;
    }
    std::size_t pad = 0;
    // At most the last two characters count as padding. An "=" further forward stays in the range
    // of the loop below and is refused there as outside the alphabet.
    if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    for (std::size_t i = 0; i + pad < text.size(); ++i) {
        if (!is_base64_char(static_cast<unsigned char>(text[i]))) {
            *why = "character " + std::to_string(i) + " (\"" + text[i] + "\") is not in the base64 alphabet";
            return std::nullopt;
        }
    }
    // base64_decode reports its length as an int, so the text is bounded well below INT_MAX; the
    // decoded size is smaller still.
    if (text.size() > static_cast<std::size_t>(INT_MAX) / 4 * 3) {
        *why = "it is too long";
        return std::nullopt;
    }
    // The last symbol before the padding carries 4 (one byte in the group)
    // or 2 (two bytes) bits that are not data.
    const unsigned unused_mask = pad == 2 ? 0x0F : pad == 1 ? 0x03 : 0;
    // "QQ==" passes: Q is 16, binary 010000, and its low four bits are zero. "QR==" is refused: R
    // is 17, which leaves a 1 in them, although both stand for the same single byte.
    if (pad > 0 && (base64_value(static_cast<unsigned char>(text[text.size() - pad - 1])) & unused_mask) != 0) {
        *why = "its last group has non-zero unused bits";
        return std::nullopt;
    }
    // Each group of four gives three bytes, less one for each "=": "QQ==" gives 3 - 2 = 1. Padding
    // implies at least one group, so this cannot go below zero.
    return text.size() / 4 * 3 - pad;
}

// Decodes text that canonical_base64_size() accepted as size bytes.
std::optional<std::string> decode_base64(const std::string& text, std::size_t size, std::string* why) {
    // The three spare bytes give the decoder room past the counted size; the resize below drops
    // them.
    std::string out(size + 3, '\0');
    const int n = base64_decode(text, reinterpret_cast<unsigned char*>(out.data()));
    // The decoder must agree with the count made earlier, as that is the number DataLen was
    // compared with.
    if (n < 0 || static_cast<std::size_t>(n) != size) {
        *why = "it cannot be decoded";
        return std::nullopt;
    }
    out.resize(size);
    return out;
}

bool constant_time_equal(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp reads the same number of bytes from both sides, so unequal lengths must be
    // turned away first. Its time does not depend on where the contents differ, though a
    // difference in length does return early.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string mode_name(bool url_mode) {
    return url_mode ? "a URL-mode request (SourceType \"0\")" : "a file-mode request (SourceType \"1\")";
}

// Returns nothing on success, with *file set to the resolved path; otherwise the error to answer
// with.
std::optional<ServiceError> resolve_media_url(const std::string& url, const ServiceIdentity& id,
                                              std::filesystem::path* file) {
    // Used only in the error text, as the example of a URL that would be accepted.
    const std::string own = id.own_hosts.empty() ? std::string("localhost") : id.own_hosts.front();
    const std::string expected = "https://" + own + "/media/NAME";
    const auto not_allowed = [&](const std::string& why) {
        return fail(400, "UrlNotAllowed",
                    "the Url " + shown(url, 80) + " " + why + "; this service fetches only its own media URLs (" +
                        expected + ")");
    };
    const std::string scheme = "https://";
    if (url.compare(0, scheme.size(), scheme) != 0) return not_allowed("does not start with \"https://\"");
    const std::size_t slash = url.find('/', scheme.size());
    const std::string authority =
        url.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
    if (std::find(id.own_hosts.begin(), id.own_hosts.end(), lower(authority)) == id.own_hosts.end())
        return not_allowed("names the host \"" + authority + "\", not this service");
    // Tested before the substr below, which would throw for a position of npos.
    if (slash == std::string::npos) return not_allowed("has no path");
    const std::string path = url.substr(slash);
    if (path.find_first_of("?#") != std::string::npos) return not_allowed("has a query or fragment");
    const std::string prefix = "/media/";
    if (path.compare(0, prefix.size(), prefix) != 0) return not_allowed("is not under /media/");
    const std::string segment = path.substr(prefix.size());
    // Decoded before the name is checked, so that find_media_file() sees the characters
    // themselves: a slash written as %2F is refused there just like a plain one.
    auto name = percent_decode(segment);
    if (segment.empty() || !name) return not_allowed("does not name a single file");
    if (!id.media_dir)
        return fail(
            400, "UrlNotAllowed",
            "the Url " + shown(url, 80) +
                " cannot be served because this service was started without --media-dir, so it has no media URLs");
    switch (find_media_file(*id.media_dir, *name, file)) {
        case MediaLookup::Found:
            return std::nullopt;
        case MediaLookup::NotFound:
            return fail(400, "UrlNotFound",
                        "the Url " + shown(url, 80) + " names no file in the service's media directory");
        // Leaves the switch for the general refusal after it; the other two results return
        // directly.
        case MediaLookup::NotAllowed:
            break;
    }
    return not_allowed("does not name a single file of the media directory");
}

}  // namespace

// media_dir must already be canonical: the containment test below compares paths as text, and a
// link within media_dir itself would make its own files look foreign. *file is written only when
// the result is Found.
MediaLookup find_media_file(const std::filesystem::path& media_dir, const std::string& name,
                            std::filesystem::path* file) {
    // The length 3 is given because the set ends in a NUL, which would otherwise end the literal.
    // Refusing both kinds of slash and the two dot names keeps the name to a single path
    // component.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
        return MediaLookup::NotAllowed;
    std::error_code ec;
    // canonical() follows every link and fails when the target does not exist, so a dangling link
    // is reported as not found.
    const std::filesystem::path real = std::filesystem::canonical(media_dir / name, ec);
    if (ec || !std::filesystem::is_regular_file(real, ec)) return MediaLookup::NotFound;
    // A symbolic link must not lead out of the media directory.
    const auto rel = real.lexically_relative(media_dir);
    // With media_dir /srv/media, a link to /srv/other/a.wav gives "../other/a.wav" and is refused,
    // while a link to /srv/media/sub/a.wav gives "sub/a.wav" and is accepted.
    if (rel.empty() || *rel.begin() == "..") return MediaLookup::NotAllowed;
    *file = real;
    return MediaLookup::Found;
}

// Returns empty text when the MAC cannot be computed, so callers must test for that before
// comparing. A 20-byte SHA-1 MAC becomes 28 base64 characters.
std::string hmac_sha1_base64(const std::string& key, const std::string& text) {
    unsigned char mac[32] = {};
    unsigned int mac_len = sizeof mac;
    if (sha1mac_encode(key.data(), static_cast<unsigned int>(key.size()), text.data(),
                       static_cast<unsigned int>(text.size()), mac, mac_len) != 0)
        return {};
    return base64_encode(mac, mac_len);
}

// For host "localhost" and the pairs b=2 and a=1 the result is "POSTlocalhost/?a=1&b=2". Values go
// in as given, without percent-encoding. A cut of 0 keeps them whole, as signing needs; any other
// cut is for display only.
std::string build_sign_string(const std::string& host, std::vector<KeyValue> pairs, std::size_t cut) {
    // Keys are ordered by byte value, so upper case comes before lower case. pairs is the
    // function's own copy, and the caller's order stays as it was.
    std::sort(pairs.begin(), pairs.end(), [](const KeyValue& a, const KeyValue& b) { return a.key < b.key; });
    // Sized once: the text can hold a whole recording's base64.
    std::size_t size = 4 + host.size() + 2;
    for (const auto& kv : pairs)
        size += kv.key.size() + 2 + (cut > 0 ? std::min(kv.value.size(), cut + 3) : kv.value.size());
    std::string out;
    out.reserve(size);
    out += "POST";
    out += host;
    out += "/?";
    bool first = true;
    for (const auto& kv : pairs) {
        if (!first) out += '&';
        first = false;
        out += kv.key;
        out += '=';
        if (cut > 0 && kv.value.size() > cut) {
            out += kv.value.substr(0, cut);
            out += "...";
        } else
            out += kv.value;
    }
    return out;
}

// The request is taken by value so that its body can be freed halfway through. The order of the
// checks decides which error a request with several faults receives.
CheckResult check_request(RequestView request, const ServiceIdentity& identity) {
    // Headers first: who the request is for and what it carries.
    if (request.host_headers.size() != 1 ||
        std::find(identity.own_hosts.begin(), identity.own_hosts.end(), lower(request.host_headers.front())) ==
            identity.own_hosts.end()) {
        std::string got = request.host_headers.empty() ? std::string("no Host header")
                          : request.host_headers.size() > 1
                              ? std::to_string(request.host_headers.size()) + " Host headers"
                              : "the Host header " + shown(request.host_headers.front(), 80);
        std::string own;
        // Two hosts come out as "a" or "b", each in its own quotes.
        for (const auto& h : identity.own_hosts) own += (own.empty() ? "\"" : " or \"") + h + "\"";
        return fail(400, "WrongHost", "the request has " + got + "; this service answers only to " + own);
    }
    // Kept in the spelling the client sent, not lowered, because it becomes part of the sign
    // string.
    const std::string host = request.host_headers.front();
    if (request.content_types.size() != 1 || !is_form_content_type(request.content_types.front())) {
        const std::string got = request.content_types.empty() ? std::string("no Content-Type")
                                : request.content_types.size() > 1
                                    ? std::string("several Content-Type headers")
                                    : "Content-Type " + shown(request.content_types.front(), 80);
        return fail(400, "InvalidBody",
                    "the request has " + got + "; the body must be sent as \"" + std::string(kFormType) + "\"");
    }
    if (request.target != "/")
        return fail(400, "InvalidBody",
                    "the request target is " + shown(request.target, 80) +
                        "; requests go to \"/\" with every parameter in the form body, none in a query");

    FormParse form = parse_form_body(request.body);
    // The decoded values are all that is needed from here on; the body goes
    // now, so that a large recording is not held three times over.
    std::string().swap(request.body);
    // The error text belongs to form, so it is still there after the body has been released.
    if (!form.error.empty()) return fail(400, "InvalidBody", form.error);

    // The map holds views of the keys and pointers to the values inside form.pairs, so form must
    // not be changed or moved from while params is in use. If a key occurs twice, emplace keeps
    // the first.
    std::map<std::string_view, const std::string*> params;
    for (const auto& p : form.pairs) params.emplace(p.key, &p.value);
    // at() throws for a missing key, so this is called only once the loops below have proved that
    // every key of the mode is present.
    const auto value_of = [&](std::string_view key) -> const std::string& { return *params.at(key); };

    // Which mode, then exactly that mode's keys.
    const auto source = params.find("SourceType");
    if (source == params.end())
        return fail(400, "MissingParameter",
                    "the parameter \"SourceType\" is missing; it must be \"1\" (file) or \"0\" (URL)");
    const std::string& source_type = *source->second;
    if (source_type != "0" && source_type != "1")
        return bad_value("SourceType", "SourceType must be \"1\" (file) or \"0\" (URL), not " + shown(source_type));
    const bool url_mode = source_type == "0";

    std::vector<std::string> expected(kCommonKeys.begin(), kCommonKeys.end());
    if (url_mode)
        expected.insert(expected.end(), kUrlKeys.begin(), kUrlKeys.end());
    else
        expected.insert(expected.end(), kFileKeys.begin(), kFileKeys.end());
    // Sorting settles which missing key is named first: a file-mode body without Nonce and Data
    // hears about Data. Signature is added after the sort to stay last.
    std::sort(expected.begin(), expected.end());
    expected.push_back("Signature");
    // Unknown keys are looked for before missing ones, so a file-mode request that carries Url is
    // told about Url rather than about the Data it lacks.
    for (const auto& p : form.pairs) {
        if (std::find(expected.begin(), expected.end(), p.key) == expected.end())
            return fail(400, "UnknownParameter",
                        "the parameter \"" + p.key + "\" does not belong to " + mode_name(url_mode));
    }
    for (const auto& key : expected) {
        if (params.count(key) == 0)
            return fail(400, "MissingParameter",
                        "the parameter \"" + key + "\" is missing; " + mode_name(url_mode) + " needs it");
    }
    // back() has an element to return, since SourceType was found among the pairs.
    if (form.pairs.back().key != "Signature")
        return fail(400, "InvalidBody",
                    "\"Signature\" must be the last pair of the body, after every signed parameter");

    // Fixed values and well-formed values.
    const std::array<std::pair<const char*, const char*>, 4> fixed = {
        {{"Action", "SentenceRecognition"}, {"Version", "2018-05-22"}, {"ProjectId", "0"}, {"SubServiceType", "2"}}};
    for (const auto& [key, want] : fixed) {
        if (value_of(key) != want)
            return bad_value(key, std::string(key) + " must be \"" + want + "\", not " + shown(value_of(key)));
    }
    const std::string& engine = value_of("EngSerViceType");
    if (engine != "8k" && engine != "16k")
        return bad_value("EngSerViceType", "EngSerViceType must be \"8k\" or \"16k\", not " + shown(engine));
    const std::string& format = value_of("VoiceFormat");
    if (format != "wav" && format != "mp3")
        return bad_value("VoiceFormat", "VoiceFormat must be \"wav\" or \"mp3\", not " + shown(format));
    const std::string& timestamp = value_of("Timestamp");
    const auto ts = parse_int32_decimal(timestamp);
    if (!ts)
        return bad_value("Timestamp",
                         "Timestamp must be the Unix time in seconds as a decimal integer, not " + shown(timestamp));
    const std::string& nonce = value_of("Nonce");
    // Timestamp "1700000000" requires Nonce "1700". A timestamp shorter than four characters must
    // be repeated whole.
    if (nonce != timestamp.substr(0, 4))
        return bad_value("Nonce", "Nonce must be the first four characters of Timestamp (\"" + timestamp.substr(0, 4) +
                                      "\"), not " + shown(nonce));
    const std::string& audio_key = value_of("UsrAudioKey");
    if (audio_key.size() != 16 || !std::all_of(audio_key.begin(), audio_key.end(), [](unsigned char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        }))
        return bad_value("UsrAudioKey", "UsrAudioKey must be 16 ASCII letters and digits, not " + shown(audio_key));

    CheckedRequest checked;
    checked.url_mode = url_mode;
    checked.engine = engine;
    checked.voice_format = format;
    std::string url;
    std::size_t audio_size = 0;  // what Data decodes to, counted once
    if (url_mode) {
        std::string why;
        // The form parser has removed one layer of percent-encoding and this removes the second:
        // "https%253A" in the body is "https%3A" in the parameter and "https:" here. The signature
        // covers the middle form.
        auto decoded = canonical_percent_decode(value_of("Url"), &why);
        if (!decoded || decoded->empty())
            return bad_value("Url", decoded ? std::string("Url is empty; it must name the recording")
                                            : "Url must be the recording's URL percent-encoded once more before "
                                              "signing, so the body carries it encoded twice, but " +
                                                  why);
        url = *decoded;
    } else {
        const std::string& data_len = value_of("DataLen");
        const auto declared = parse_unsigned_decimal(data_len);
        if (!declared)
            return bad_value("DataLen", "DataLen must be the recording's length in bytes as a decimal integer, not " +
                                            shown(data_len));
        std::string why;
        const auto counted = canonical_base64_size(value_of("Data"), &why);
        if (!counted) return bad_value("Data", "Data must be the recording's bytes in standard base64, but " + why);
        // Both sides count decoded bytes, not base64 characters: for Data "QQ==" DataLen must be
        // 1, not 4.
        if (*counted != *declared)
            return bad_value("DataLen",
                             "DataLen is " + data_len + " but Data decodes to " + std::to_string(*counted) + " bytes");
        audio_size = *counted;
    }

    // Credentials, clock, signature.
    if (!constant_time_equal(value_of("SecretId"), identity.secret_id))
        return fail(401, "UnknownSecretId",
                    "the SecretId " + shown(value_of("SecretId")) + " is not known to this service");
    // Positive when the client's clock is ahead. A skew of exactly max_clock_skew is still
    // accepted, in either direction.
    const std::int64_t skew = *ts - request.now;
    if (skew > identity.max_clock_skew || skew < -identity.max_clock_skew)
        return fail(401, "RequestExpired",
                    "the Timestamp " + timestamp + " is " + std::to_string(skew < 0 ? -skew : skew) + " seconds " +
                        (skew < 0 ? "behind" : "ahead of") + " the service's clock (" + std::to_string(request.now) +
                        "); at most " + std::to_string(identity.max_clock_skew) + " are allowed");
    std::vector<KeyValue> signed_pairs;
    // Signature cannot cover itself, so it is left out; every other pair is signed with its
    // decoded value.
    for (const auto& p : form.pairs)
        if (p.key != "Signature") signed_pairs.push_back(KeyValue{p.key, p.value});
    // The sign string is gone again before the recording is decoded.
    const std::string expected_signature = hmac_sha1_base64(identity.secret_key, build_sign_string(host, signed_pairs));
    // An empty result means the MAC could not be computed. Without the first test, a request with
    // an empty Signature would match it.
    if (expected_signature.empty() || !constant_time_equal(value_of("Signature"), expected_signature))
        return fail(401, "SignatureMismatch",
                    "the Signature does not verify against the sign string the service computed, \"" +
                        build_sign_string(host, signed_pairs, 32) +
                        "\" (values longer than 32 characters cut to their first 32 and \"...\"), signed with "
                        "HMAC-SHA1 under the SecretKey of this SecretId and base64-encoded");

    if (url_mode) {
        // Looked up only now, so that the answers telling which files exist go to signed requests
        // alone.
        if (auto error = resolve_media_url(url, identity, &checked.media_file)) return *error;
    } else {
        std::string why;
        const std::string& data = value_of("Data");
        // audio_size is the count that was checked against DataLen, so the text is not measured a
        // second time.
        auto audio = decode_base64(data, audio_size, &why);
        if (!audio) return bad_value("Data", "Data must be the recording's bytes in standard base64, but " + why);
        checked.audio = std::move(*audio);
    }
    return checked;
}

}  // namespace dictra_local
