// The parameters every request carries, the check both kinds of body make
// first, the signing of a finished parameter map into a body, and with them
// the URL-mode body, built whole in memory. A recording's body streams
// (streamed_body.cpp).
#include <string>
#include <utility>

#include "encrypt.h"
#include "internal/request_body.h"

namespace ombrel_dictra {
namespace internal {

// The caller adds what differs by kind of body: Url for a URL, Data and DataLen for a recording. A
// one-pass recording passes a placeholder as usrAudioKey and replaces it in make_one_pass_tail().
ParamMap common_params(const OmbrelDictraConfig& config, const std::string& source_type, std::int64_t timestamp,
                       const std::string& usrAudioKey) {
    ParamMap mapReq;
    const std::string stamp = std::to_string(timestamp);
    mapReq.emplace("Action", "SentenceRecognition");
    mapReq.emplace("SecretId", config.SecretId);
    mapReq.emplace("Timestamp", stamp);
    mapReq.emplace("Nonce", stamp.substr(0, 4));
    mapReq.emplace("Version", "2018-05-22");
    mapReq.emplace("ProjectId", "0");
    mapReq.emplace("SubServiceType", "2");
    mapReq.emplace("EngSerViceType", config.EngSerViceType);
    mapReq.emplace("SourceType", source_type);
    mapReq.emplace("VoiceFormat", config.VoiceFormat);
    mapReq.emplace("UsrAudioKey", usrAudioKey);
    return mapReq;
}

MaybeFailure check_file_uri(const std::string& fileURI) {
    if (fileURI.empty())
        return make_failure(OmbrelDictraStatus::InvalidArgument, "fileURI cannot empty!",
                            "the recording's path or URL is empty", LineEnd::None);
    return std::nullopt;
}

// On success body holds the whole signed form; on failure it is left empty, so that an unsigned
// form cannot be sent by mistake.
MaybeFailure sign_into_body(ParamMap params, const std::string& host, const std::string& secret_key,
                            std::string& body) {
    // One walk over the map makes both texts: the sign string with the values as they are, and the
    // form with them percent-encoded, added after whatever body already holds.
    std::string signstr = formatSignString(std::move(params), body, host);
    const std::string sign = Sign(signstr, secret_key);
    // Swapping with a temporary frees the memory at once, which clear() need not do.
    std::string().swap(signstr);
    // Sign() reports failure as an empty string, both for lengths the HMAC cannot take and for an
    // HMAC that fails.
    if (sign.empty()) {
        body.clear();
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText,
                            "the sign string is too long for the HMAC");
    }
    // The signature goes in last because it is computed over the other parameters and is not part
    // of the sign string.
    append_signature(sign, body);
    return std::nullopt;
}

MaybeFailure make_url_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& url,
                           std::int64_t timestamp, const std::string& usrAudioKey, std::string& body) {
    if (MaybeFailure failed = check_file_uri(url)) return failed;
    ParamMap mapReq = common_params(config, config.SourceType, timestamp, usrAudioKey);
    // The sign string takes this encoded value as it stands, while the body gets it
    // percent-encoded once more by build_form().
    mapReq.emplace("Url", urlEncode(url));
    return sign_into_body(std::move(mapReq), host, config.SecretKey, body);
}

}  // namespace internal
}  // namespace ombrel_dictra
