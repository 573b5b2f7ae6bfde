/*
 * Picks the engine, source and format a URL is sent with, reading the format from the path's
 * extension only when the option is "auto".
 */
#include "detect.h"

namespace dictra_cli {

const char* engine_for_rate(unsigned sample_rate) { return sample_rate <= 8000 ? "8k" : "16k"; }

bool settings_for_url(const std::string& url, const std::string& engine_option, const std::string& format_option,
                      SendSettings& out, Refusal& refusal) {
    out = SendSettings{engine_option == "auto" ? "16k" : engine_option, "0", format_option};
    if (format_option != "auto") return true;
    // The path's extension: after the authority, before any query or fragment.
    const std::size_t scheme_end = url.find("://");
    // Searching after "://" skips the scheme's own slashes, so a bare host ending in .wav has an
    // empty path and is refused.
    const std::size_t path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
    std::string path = path_start == std::string::npos ? "" : url.substr(path_start);
    path = path.substr(0, path.find_first_of("?#"));
    // "/a.MP3?x=1" has been cut to "/a.MP3" by now, which gives ".mp3" and the format "mp3".
    std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".wav" || ext == ".mp3") {
        out.format = ext.substr(1);
        return true;
    }
    refusal = {"UnknownFormat", "the URL's path does not end in .wav or .mp3 (give --voice-format)"};
    return false;
}

}  // namespace dictra_cli
