// Builds the complete signed body of one submission in memory without
// sending it: URL mode, recordings from memory, and the oracle that the
// streamed file body is tested against.
#include <string>
#include <utility>

#include "encrypt.h"
#include "internal/recording.h"
#include "internal/request_body.h"

namespace ombrel_dictra {
namespace internal {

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

MaybeFailure make_request_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& fileURI,
                               std::int64_t timestamp, const std::string& usrAudioKey, std::string& body,
                               const std::string* audio) {
    if (audio == nullptr) {
        if (MaybeFailure failed = check_file_uri(fileURI)) return failed;
    }

    ParamMap mapReq =
        common_params(config, audio != nullptr ? std::string("1") : config.SourceType, timestamp, usrAudioKey);

    if (audio != nullptr || config.SourceType != "0") {
        std::string recording;
        if (audio == nullptr) {
            if (MaybeFailure failed = read_recording(fileURI, recording)) return failed;
        }
        const std::string& bytes = audio != nullptr ? *audio : recording;
        if (MaybeFailure too_large = check_recording_size(bytes.size())) return too_large;
        mapReq.emplace("DataLen", std::to_string(bytes.size()));
        std::string data = base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()),
                                         static_cast<unsigned int>(bytes.size()));
        // The raw bytes are done with before the large texts are built.
        std::string().swap(recording);
        mapReq.emplace("Data", std::move(data));
    } else {
        mapReq.emplace("Url", urlEncode(fileURI));
    }

    std::string signstr = formatSignString(std::move(mapReq), body, host);
    const std::string sign = Sign(signstr, config.SecretKey);
    std::string().swap(signstr);
    if (sign.empty()) {
        body.clear();
        return make_failure(OmbrelDictraStatus::InternalError, kUnsignedText,
                            "the sign string is too long for the HMAC");
    }
    append_signature(sign, body);
    return std::nullopt;
}

}  // namespace internal
}  // namespace ombrel_dictra
