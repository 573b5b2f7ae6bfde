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

// Values from this size up may lend their buffer to the sign string.
constexpr std::size_t kAdoptFrom = std::size_t{1} << 20;

// The value whose buffer the sign string can be built in: the largest one of
// at least kAdoptFrom bytes whose string already has room for the whole sign
// string. end() when there is none.
ParamMap::iterator adoptable_value(ParamMap& mapReq, std::size_t sign_size) {
    auto best = mapReq.end();
    for (auto it = mapReq.begin(); it != mapReq.end(); ++it) {
        const std::string& value = it->second;
        if (value.size() >= kAdoptFrom && value.capacity() >= sign_size &&
            (best == mapReq.end() || value.size() > best->second.size()))
            best = it;
    }
    return best;
}
}  // namespace

std::string formatSignString(ParamMap mapReq, std::string& body, const std::string& host) {
    using ombrel_encrypt_detail::advise_huge_pages;
    using ombrel_encrypt_detail::percent_encode_to;
    using ombrel_encrypt_detail::percent_encoded_length;

    std::size_t sign_size = 4 + host.size() + 2;
    for (const auto& entry : mapReq) sign_size += entry.first.size() + 1 + entry.second.size() + 1;
    if (!mapReq.empty()) sign_size -= 1;

    // The sign string first. Each value is copied into it once and released
    // at once, so that no value exists three times over; the body is then
    // encoded from the sign string's copies. The recording's base64 text is
    // the one large value: when its string has room, the sign string is built
    // in that buffer (the text moves up by the length of what precedes it),
    // which spares a fresh buffer that the kernel would have to supply and
    // zero page by page. Otherwise the sign string is sized exactly first.
    const auto adopted = adoptable_value(mapReq, sign_size);
    std::string signstr = "POST" + host + "/?";
    if (adopted == mapReq.end()) {
        signstr.reserve(sign_size);
        advise_huge_pages(signstr.data(), sign_size);
    }
    // Where each value's copy lies in signstr.
    std::vector<std::size_t> value_at, value_size;
    value_at.reserve(mapReq.size());
    value_size.reserve(mapReq.size());
    for (auto it = mapReq.begin(); it != mapReq.end(); ++it) {
        if (it != mapReq.begin()) signstr += '&';
        signstr += it->first;
        signstr += '=';
        value_at.push_back(signstr.size());
        value_size.push_back(it->second.size());
        if (it == adopted) {
            std::string text = std::move(it->second);
            text.insert(0, signstr);
            signstr.swap(text);
        } else {
            signstr += it->second;
            std::string().swap(it->second);
        }
    }

    // The body is sized exactly before it is filled: growing a string by
    // doubling would copy the large value and touch fresh memory twice.
    std::vector<std::size_t> encoded_size(value_at.size());
    std::size_t body_size = body.size();
    std::size_t index = 0;
    for (auto it = mapReq.begin(); it != mapReq.end(); ++it, ++index) {
        encoded_size[index] = percent_encoded_length(signstr.data() + value_at[index], value_size[index]);
        body_size += (index != 0 ? 1 : 0) + it->first.size() + 1 + encoded_size[index];
    }
    body.reserve(body_size + kSignatureRoom);
    advise_huge_pages(body.data(), body_size + kSignatureRoom);

    index = 0;
    for (auto it = mapReq.begin(); it != mapReq.end(); ++it, ++index) {
        if (index != 0) body += '&';
        body += it->first;
        body += '=';
        const std::size_t encoded_at = body.size();
        body.resize(encoded_at + encoded_size[index]);
        percent_encode_to(signstr.data() + value_at[index], value_size[index], &body[encoded_at]);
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
