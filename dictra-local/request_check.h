// Verification of one sentence-recognition request, the way a strict service
// does it: headers, body form, key set, fixed values, credentials, clock,
// signature, and (URL mode) the media URL. Every fault becomes an error with
// its own code, HTTP status and a one-sentence message that tells a client's
// author what to fix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dictra_local {

struct ServiceError {
    int status = 400;
    std::string code;
    std::string message;
};

// What the service knows about itself. secret_key is the HMAC key only: it is
// never logged or copied into a message.
struct ServiceIdentity {
    std::string secret_id;
    std::string secret_key;
    std::vector<std::string> own_hosts;              // accepted Host values, e.g. "localhost:8443"
    std::optional<std::filesystem::path> media_dir;  // canonical path; unset: no media URLs
    std::int64_t max_clock_skew = 300;               // seconds
};

struct RequestView {
    std::vector<std::string> host_headers;   // every Host header received
    std::vector<std::string> content_types;  // every Content-Type header received
    std::string target;                      // request target, e.g. "/"
    std::string body;                        // freed as soon as it is parsed
    std::int64_t now = 0;                    // service clock, seconds since the epoch
};

struct CheckedRequest {
    bool url_mode = false;
    std::string engine;                // "8k" or "16k"
    std::string voice_format;          // "wav" or "mp3"
    std::string audio;                 // file mode: the decoded Data bytes
    std::filesystem::path media_file;  // URL mode: the file the URL names
};

using CheckResult = std::variant<CheckedRequest, ServiceError>;

// Takes the request over, so that its body can be freed once parsed.
CheckResult check_request(RequestView request, const ServiceIdentity& identity);

// The sign string over decoded pairs (Signature excluded), in byte-wise key
// order: "POST" + host + "/?" + key=value joined by "&". With cut > 0, values
// longer than cut characters are shortened to their first cut followed by
// "..." (for messages).
struct KeyValue {
    std::string_view key;
    std::string_view value;
};
std::string build_sign_string(const std::string& host, std::vector<KeyValue> pairs, std::size_t cut = 0);

// Looks a media file up by its (decoded) name: a single path segment that
// must resolve, symbolic links followed, to a regular file inside media_dir
// (a canonical path).
enum class MediaLookup { Found, NotAllowed, NotFound };
MediaLookup find_media_file(const std::filesystem::path& media_dir, const std::string& name,
                            std::filesystem::path* file);

// base64 of HMAC-SHA1(key, text).
std::string hmac_sha1_base64(const std::string& key, const std::string& text);

}  // namespace dictra_local
