// Builds the complete signed body of one submission without sending it.
#include <string>
#include <utility>

#include "console.h"
#include "encrypt.h"
#include "internal/dictra_internal.h"

namespace ombrel_dictra {
namespace internal {

int build_request_body(const OmbrelDictraConfig& config, const std::string& host, const std::string& fileURI,
                       std::int64_t timestamp, const std::string& usrAudioKey, std::string& body) {
    if (fileURI.empty()) {
        say("fileURI cannot empty!");
        return -1;
    }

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
    mapReq.emplace("SourceType", config.SourceType);

    if (config.SourceType != "0") {
        std::string recording;
        if (!read_recording(fileURI, recording)) return -1;
        mapReq.emplace("DataLen", std::to_string(recording.size()));
        std::string data = base64_encode(reinterpret_cast<const unsigned char*>(recording.data()),
                                         static_cast<unsigned int>(recording.size()));
        // The raw bytes are done with before the large texts are built.
        std::string().swap(recording);
        mapReq.emplace("Data", std::move(data));
    } else {
        mapReq.emplace("Url", urlEncode(fileURI));
    }
    mapReq.emplace("VoiceFormat", config.VoiceFormat);
    mapReq.emplace("UsrAudioKey", usrAudioKey);

    std::string signstr = formatSignString(std::move(mapReq), body, host);
    const std::string sign = Sign(signstr, config.SecretKey);
    std::string().swap(signstr);
    if (sign.empty()) {
        say("the request cannot be signed!\n");
        body.clear();
        return -1;
    }
    body += "&Signature=";
    body += urlEncode(sign);
    return 0;
}

}  // namespace internal
}  // namespace ombrel_dictra
