// The client's configuration record.
#pragma once

#include <string>

// The credential pair and the three recognition settings, as
// SetOmbrelConfig stored them. A plain value: copies share nothing.
// SetOmbrelConfig checks the values; a record filled in by hand is checked
// when it is submitted (Submit, SubmitAudio, the pool's overloads).
struct OmbrelDictraConfig {
    std::string SecretId;        // access key identifier, sent with every request
    std::string SecretKey;       // signing secret: the HMAC key only, never sent or printed
    std::string EngSerViceType;  // "8k" or "16k"
    std::string SourceType;      // "1": send a local file's bytes; "0": send a URL
    std::string VoiceFormat;     // "mp3" or "wav"
};
