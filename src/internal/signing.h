// The sign string, the form body and the signature: pure functions of the
// parameter map, the host and the key. The in-memory and the streamed body
// are both built by build_form and both checked by sign_string_fits.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ombrel_dictra {
namespace internal {

// Request parameters in ascending byte-wise key order (std::string compares
// as unsigned char), each key once.
using ParamMap = std::map<std::string, std::string>;

// The sign string ("POST" + host + "/?" + key=value&..., values raw) and the
// form body (the same pairs, values percent-encoded), each split in two
// around the value of one key, the hole: head ends with "key=", tail starts
// with the "&" after the value (or is empty). Without a hole both texts are
// whole in the heads.
struct FormText {
    std::string sign_head, sign_tail;
    std::string body_head, body_tail;
};

// Builds params into text, appending to what text already holds. The map is
// taken by value so that callers can move a large map in; its values are
// released as they are consumed. hole: a key of params, or empty for none.
void build_form(ParamMap params, const std::string& host, const std::string& hole, FormText& text);

// build_form without a hole: returns the sign string and appends the body
// to body.
std::string formatSignString(ParamMap mapReq, std::string& body, const std::string& host);

// Whether a sign string of sign_length bytes can be signed with a key of
// key_length bytes: the HMAC takes 32-bit lengths.
bool sign_string_fits(std::uint64_t sign_length, std::uint64_t key_length);

// base64 of HMAC-SHA1(secretKey, signstr): 28 characters. Empty when
// sign_string_fits refuses the lengths.
std::string Sign(const std::string& signstr, const std::string& secretKey);

// The body's last pair: "&Signature=" and the signature percent-encoded,
// appended to body.
constexpr char kSignaturePair[] = "&Signature=";
void append_signature(const std::string& signature, std::string& body);

// The text of a failed signing: "the request cannot be signed!" (InternalError).
constexpr char kUnsignedText[] = "the request cannot be signed!";

}  // namespace internal
}  // namespace ombrel_dictra
