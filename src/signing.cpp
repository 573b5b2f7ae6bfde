// The sign string, the form body and the signature: pure functions of the
// parameter map, the host and the key.
#include "internal/signing.h"

#include <climits>
#include <vector>

#include "encrypt.h"
#include "percent_encoding.h"

namespace ombrel_dictra {
namespace internal {

namespace {
// Room left in the body for the "&Signature=" pair the submission appends,
// so that appending it never moves a large body.
constexpr std::size_t kSignatureRoom = sizeof kSignaturePair - 1 + 3 * 28;
}  // namespace

void build_form(ParamMap params, const std::string& host, const std::string& hole, FormText& text) {
    using ombrel_encrypt_detail::percent_encode_to;
    using ombrel_encrypt_detail::percent_encoded_length;

    // The texts are sized exactly first: a recording's value is large, and
    // growing a string by doubling would copy it and touch fresh memory twice.
    std::vector<std::size_t> encoded_lengths;
    encoded_lengths.reserve(params.size());
    std::size_t sign_size = 4 + host.size() + 2;
    std::size_t body_size = 0;
    for (const auto& entry : params) {
        const bool is_hole = !hole.empty() && entry.first == hole;
        encoded_lengths.push_back(is_hole ? 0 : percent_encoded_length(entry.second.data(), entry.second.size()));
        sign_size += entry.first.size() + 2 + (is_hole ? 0 : entry.second.size());
        body_size += entry.first.size() + 2 + encoded_lengths.back();
    }

    std::string* sign = &text.sign_head;
    std::string* body = &text.body_head;
    sign->reserve(sign->size() + sign_size);
    body->reserve(body->size() + body_size + kSignatureRoom);
    *sign += "POST";
    *sign += host;
    *sign += "/?";

    std::size_t index = 0;
    for (auto& entry : params) {
        if (index != 0) {
            *sign += '&';
            *body += '&';
        }
        *sign += entry.first;
        *sign += '=';
        *body += entry.first;
        *body += '=';
        if (!hole.empty() && entry.first == hole) {
            sign = &text.sign_tail;
            body = &text.body_tail;
            ++index;
            continue;
        }
        const std::size_t value_at = sign->size();
        *sign += entry.second;
        // The map's copy is no longer needed: release it before the encoded
        // form is written, so the value never exists three times at once.
        std::string().swap(entry.second);

        const std::size_t encoded_at = body->size();
        body->resize(encoded_at + encoded_lengths[index]);
        percent_encode_to(sign->data() + value_at, sign->size() - value_at, &(*body)[encoded_at]);
        ++index;
    }
}

std::string formatSignString(ParamMap mapReq, std::string& body, const std::string& host) {
    FormText text;
    text.body_head.swap(body);
    build_form(std::move(mapReq), host, std::string(), text);
    body.swap(text.body_head);
    return std::move(text.sign_head);
}

bool sign_string_fits(std::uint64_t sign_length, std::uint64_t key_length) {
    return sign_length <= UINT_MAX && key_length <= static_cast<std::uint64_t>(INT_MAX);
}

void append_signature(const std::string& signature, std::string& body) {
    body += kSignaturePair;
    ombrel_encrypt_detail::percent_encode_append(signature.data(), signature.size(), body);
}

std::string Sign(const std::string& signstr, const std::string& secretKey) {
    if (!sign_string_fits(signstr.size(), secretKey.size())) return std::string();
    unsigned char mac[25] = {0};
    unsigned int mac_length = sizeof mac;
    if (sha1mac_encode(secretKey.data(), static_cast<unsigned int>(secretKey.size()), signstr.data(),
                       static_cast<unsigned int>(signstr.size()), mac, mac_length) != 0)
        return std::string();
    return base64_encode(mac, 20);
}

}  // namespace internal
}  // namespace ombrel_dictra
