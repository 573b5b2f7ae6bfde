// What read_subtitles.py's parsers (python3-srt, python3-webvtt, Python's
// csv) find in a file the audio component wrote.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace subtitle_test {

// kind: "srt", "vtt" or "csv". A parser's failure fails the running test
// and gives null.
nlohmann::json read_back(const std::string& kind, const std::filesystem::path& file);

}  // namespace subtitle_test
