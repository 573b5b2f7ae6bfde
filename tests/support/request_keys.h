// The keys of a request body in the order the client sends them: ascending
// byte order, Signature last. The test server checks the same order on its
// own (wire_oracle.py); these are for the C++ checks of bodies and records.
#pragma once

#include <string>
#include <vector>

namespace ombrel_test {

inline const std::vector<std::string> kFileModeKeys = {
    "Action",     "Data",           "DataLen",   "EngSerViceType", "Nonce",   "ProjectId",   "SecretId",
    "SourceType", "SubServiceType", "Timestamp", "UsrAudioKey",    "Version", "VoiceFormat", "Signature"};
inline const std::vector<std::string> kUrlModeKeys = {
    "Action", "EngSerViceType", "Nonce",   "ProjectId",   "SecretId", "SourceType", "SubServiceType", "Timestamp",
    "Url",    "UsrAudioKey",    "Version", "VoiceFormat", "Signature"};

}  // namespace ombrel_test
