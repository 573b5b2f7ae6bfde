// formatSignString (and Sign) against random parameter maps.
//
// The map, the host, a text already in the body and the signing key come from
// the input. Keys hold any byte but "&" and "=" (the request's own keys are
// plain names; the body's syntax cannot carry those two in a key). Checked
// against an order and texts worked out here, independently of std::map:
//  - the sign string is "POST" + host + "/?" + key=value pairs, values raw,
//    joined by "&", keys in ascending unsigned-byte order, each once, with the
//    value first inserted;
//  - the body gains exactly the same pairs in the same order, each value
//    percent-encoded canonically so that form-decoding gives it back;
//  - Sign gives the 28-character base64 of HMAC-SHA1 of the sign string.
#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "encrypt.h"
#include "fuzz_check.h"
#include "internal/signing.h"

namespace {

using Entry = std::pair<std::string, std::string>;

bool byte_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

std::string make_key(FuzzedDataProvider& in) {
    std::string key = in.ConsumeRandomLengthString(24);
    key.erase(std::remove_if(key.begin(), key.end(), [](char c) { return c == '&' || c == '='; }), key.end());
    return key;
}

void check_signature(const std::string& signstr, const std::string& secret) {
    const std::string signature = ombrel_dictra::internal::Sign(signstr, secret);
    FUZZ_CHECK(signature.size() == 28 && signature.back() == '=');
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    FUZZ_CHECK(HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(signstr.data()), signstr.size(), mac, &mac_len) != nullptr);
    FUZZ_CHECK(mac_len == 20);
    unsigned char expected[29] = {0};
    FUZZ_CHECK(EVP_EncodeBlock(expected, mac, 20) == 28);
    FUZZ_CHECK(signature == reinterpret_cast<const char*>(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string host = in.ConsumeRandomLengthString(32);
    const std::string prefix = in.ConsumeBool() ? in.ConsumeRandomLengthString(8) : std::string();
    const std::string secret = in.ConsumeRandomLengthString(24);

    ombrel_dictra::internal::ParamMap map;
    std::vector<Entry> first_seen;
    const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 16);
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        std::string key = make_key(in);
        std::string value = in.ConsumeRandomLengthString(256);
        if (map.emplace(key, value).second) first_seen.emplace_back(std::move(key), std::move(value));
    }

    std::vector<Entry> expected = first_seen;
    std::sort(expected.begin(), expected.end(),
              [](const Entry& a, const Entry& b) { return byte_less(a.first, b.first); });
    std::string expected_sign = "POST" + host + "/?";
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (i != 0) expected_sign += '&';
        expected_sign += expected[i].first + "=" + expected[i].second;
    }

    std::string body = prefix;
    const std::string signstr = ombrel_dictra::internal::formatSignString(std::move(map), body, host);
    FUZZ_CHECK(signstr == expected_sign);

    FUZZ_CHECK(body.compare(0, prefix.size(), prefix) == 0);
    const std::string pairs = body.substr(prefix.size());
    FUZZ_CHECK(expected.empty() == pairs.empty());
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const std::size_t end = std::min(pairs.find('&', at), pairs.size());
        const std::string pair = pairs.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        FUZZ_CHECK(eq != std::string::npos);
        FUZZ_CHECK(pair.compare(0, eq, expected[i].first) == 0 && eq == expected[i].first.size());
        const std::string encoded = pair.substr(eq + 1);
        FUZZ_CHECK(ombrel_fuzz::is_canonical_percent_encoding(encoded));
        std::string value;
        FUZZ_CHECK(ombrel_fuzz::form_decode(encoded, value));
        FUZZ_CHECK(value == expected[i].second);
        // The last pair ends the body: no "&" after it.
        FUZZ_CHECK((i + 1 == expected.size()) == (end == pairs.size()));
        at = end + 1;
    }

    check_signature(signstr, secret);
    return 0;
}
