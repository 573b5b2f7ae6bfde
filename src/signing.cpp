// The sign string, the form body and the signature: pure functions of the
// parameter map, the host and the key.
#include <climits>
#include <vector>

#include "encrypt.h"
#include "internal/dictra_internal.h"
#include "percent_encoding.h"

namespace ombrel_dictra {
namespace internal {

namespace {
// Room left in the body for the "&Signature=" pair the submission appends,
// so that appending it never moves a large body.
constexpr std::size_t kSignatureRoom = 11 + 3 * 28;
}  // namespace

std::string formatSignString(ParamMap mapReq, std::string& body, const std::string& host) {
    using ombrel_encrypt_detail::percent_encode_to;
    using ombrel_encrypt_detail::percent_encoded_length;

    // Both texts are sized exactly first: a recording's value is large, and
    // growing a string by doubling would copy it and touch fresh memory twice.
    std::vector<std::size_t> encoded_lengths;
    encoded_lengths.reserve(mapReq.size());
    std::size_t sign_size = 4 + host.size() + 2;
    std::size_t body_size = body.size();
    for (const auto& entry : mapReq) {
        encoded_lengths.push_back(percent_encoded_length(entry.second.data(), entry.second.size()));
        sign_size += entry.first.size() + 1 + entry.second.size() + 1;
        body_size += entry.first.size() + 1 + encoded_lengths.back() + 1;
    }
    if (!mapReq.empty()) {
        sign_size -= 1;
        body_size -= 1;
    }

    std::string signstr;
    signstr.reserve(sign_size);
    signstr += "POST";
    signstr += host;
    signstr += "/?";
    body.reserve(body_size + kSignatureRoom);

    std::size_t index = 0;
    for (auto& entry : mapReq) {
        if (index != 0) {
            signstr += '&';
            body += '&';
        }
        signstr += entry.first;
        signstr += '=';
        const std::size_t value_at = signstr.size();
        signstr += entry.second;
        // The map's copy is no longer needed: release it before the encoded
        // form is written, so the value never exists three times at once.
        std::string().swap(entry.second);

        body += entry.first;
        body += '=';
        const std::size_t encoded_at = body.size();
        body.resize(encoded_at + encoded_lengths[index]);
        percent_encode_to(signstr.data() + value_at, signstr.size() - value_at, &body[encoded_at]);
        ++index;
    }
    return signstr;
}

std::string Sign(const std::string& signstr, const std::string& secretKey) {
    if (signstr.size() > UINT_MAX || secretKey.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
    unsigned char mac[25] = {0};
    unsigned int mac_length = sizeof mac;
    if (sha1mac_encode(secretKey.data(), static_cast<unsigned int>(secretKey.size()), signstr.data(),
                       static_cast<unsigned int>(signstr.size()), mac, mac_length) != 0)
        return std::string();
    return base64_encode(mac, 20);
}

}  // namespace internal
}  // namespace ombrel_dictra
