// Recordings for the decoder's tests, made at test time by ffmpeg and sox,
// and the oracles the decoded samples are held against: ffprobe's view of
// the file, and the tone it was made with (counted, not decoded again).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "ombrel_dictra/audio_decoder.h"

namespace decode_test {

namespace fs = std::filesystem;

// The test's tone: 440 Hz at amplitude 0.5 (-6 dBFS) on every channel.
constexpr double kToneHz = 440;
constexpr double kToneAmplitude = 0.5;

// Runs ffmpeg, ffprobe or sox (by the paths CMake found) to its end; the
// running test fails, naming the command and its error output, unless it
// exits 0. Returns its standard output.
std::string run_tool(const std::vector<std::string>& argv, bool* ok = nullptr);
std::string ffmpeg();
std::string ffprobe();
std::string sox();

// ffmpeg input arguments for the tone on `channels` channels (1, 2 or 6,
// as 5.1) at `rate`, `seconds` long; with_video adds a small test picture
// as a second input (map it with video_and_audio_maps()).
std::vector<std::string> tone_input(unsigned rate, unsigned channels, double seconds, bool with_video = false);
std::vector<std::string> video_and_audio_maps();

// ffprobe's audio stream duration, or the container's when the stream
// gives none (Matroska), in seconds; a test failure and -1 when neither.
double ffprobe_duration(const fs::path& file);

struct Decoded {
    bool ok = false;  // opened and read to the end
    ombrel_dictra::audio::AudioError error;
    ombrel_dictra::audio::AudioInfo info;
    unsigned output_rate = 0;
    long long samples_read = 0;
    std::vector<std::int16_t> samples;
};
// Opens and reads the whole file in blocks of `block` samples.
Decoded decode_all(const fs::path& file, unsigned target_rate = 0, std::size_t block = 4096);

struct Tone {
    double hz = 0;         // from zero crossings
    double amplitude = 0;  // RMS x sqrt(2), in full scale
};
// The tone in the middle 80% of the samples (away from codec ramps).
Tone measure_tone(const std::vector<std::int16_t>& samples, unsigned rate);

}  // namespace decode_test
