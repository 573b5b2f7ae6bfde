// The settings an entry is sent with (a URL's from its path's extension,
// the engine for a sample rate), and why an entry cannot be sent. What a
// local recording is comes from FFmpeg's decoder (audio_file.h).
#pragma once

#include <string>

namespace dictra_cli {

struct SendSettings {
    std::string engine;  // "8k" / "16k"
    std::string source;  // "1" file, "0" URL
    std::string format;  // "wav" / "mp3"
};

// Why an entry cannot be sent: an error kind and a message.
struct Refusal {
    std::string kind;
    std::string message;
};

// The settings for a URL given --engine and --voice-format ("auto" or a
// value). On failure returns false with an error kind and a message.
bool settings_for_url(const std::string& url, const std::string& engine_option, const std::string& format_option,
                      SendSettings& out, Refusal& refusal);

// "8k" at 8000 Hz and below, "16k" above.
const char* engine_for_rate(unsigned sample_rate);

}  // namespace dictra_cli
