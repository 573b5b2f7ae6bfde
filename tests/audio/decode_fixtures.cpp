/*
 * Makes audio fixtures with command-line tools, decodes files through AudioDecoder and measures
 * the result. tone_input supplies the arguments for a known sine tone, run_tool runs the finished
 * command, decode_all collects the samples, and measure_tone estimates pitch and level to compare
 * with the tone that went in. A failed tool is recorded as a test failure without throwing, so
 * control returns to the caller, who has to check before relying on the file.
 */
#include "decode_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "process.h"

namespace decode_test {

std::string ffmpeg() { return OMBREL_TEST_FFMPEG; }
std::string ffprobe() { return OMBREL_TEST_FFPROBE; }
std::string sox() { return OMBREL_TEST_SOX; }

// Returns what the tool printed even when it failed. ok may be null; the failure is recorded
// either way.
std::string run_tool(const std::vector<std::string>& argv, bool* ok) {
    // The limit only ends a hung tool; these take well under a second.
    const ombrel_test::ProgramResult run =
        ombrel_test::run_program(argv, ombrel_test::current_environment(), fs::temp_directory_path(), 120);
    const bool fine = run.started && !run.timed_out && run.exit_status == 0;
    if (ok != nullptr) *ok = fine;
    if (!fine) {
        std::ostringstream command;
        for (const std::string& a : argv) command << a << ' ';
        ADD_FAILURE() << command.str() << "\nexit " << run.exit_status << (run.timed_out ? " (timed out)" : "") << "\n"
                      << run.err;
    }
    return run.out;
}

// Two channels at 44100 Hz for 3 seconds give the same expression twice, joined by "|", then
// ":c=stereo:s=44100:d=3". Counts other than 1 and 2 are labelled 5.1, which means six channels.
// The picture comes second, as input 1, which video_and_audio_maps relies on.
std::vector<std::string> tone_input(unsigned rate, unsigned channels, double seconds, bool with_video) {
    std::ostringstream tone;
    for (unsigned c = 0; c < channels; ++c)
        tone << (c ? "|" : "") << kToneAmplitude << "*sin(2*PI*" << kToneHz << "*t)";
    const char* layout = channels == 1 ? "mono" : channels == 2 ? "stereo" : "5.1";
    tone << ":c=" << layout << ":s=" << rate << ":d=" << seconds;
    std::vector<std::string> args{"-f", "lavfi", "-i", "aevalsrc=" + tone.str()};
    if (with_video) {
        std::ostringstream picture;
        picture << "testsrc=size=160x120:rate=10:d=" << seconds;
        args.insert(args.end(), {"-f", "lavfi", "-i", picture.str()});
    }
    return args;
}

std::vector<std::string> video_and_audio_maps() { return {"-map", "1:v", "-map", "0:a"}; }

double ffprobe_duration(const fs::path& file) {
    // A stream without its own duration prints text that does not parse as a number, so the
    // container's duration is tried next.
    for (const char* entry : {"stream=duration", "format=duration"}) {
        std::vector<std::string> argv{ffprobe(), "-v", "error", "-show_entries", entry, "-of", "csv=p=0"};
        if (entry[0] == 's') argv.insert(argv.end(), {"-select_streams", "a:0"});
        argv.push_back(file.string());
        std::istringstream out(run_tool(argv));
        double seconds = 0;
        if (out >> seconds && seconds > 0) return seconds;
    }
    ADD_FAILURE() << "ffprobe gives no duration for " << file;
    return -1;
}

Decoded decode_all(const fs::path& file, unsigned target_rate, std::size_t block) {
    Decoded d;
    ombrel_dictra::audio::AudioDecoder decoder;
    if (!decoder.open(file.string(), target_rate, d.error)) return d;
    d.info = decoder.info();
    d.output_rate = decoder.output_rate();
    std::vector<std::int16_t> buffer(block);
    for (;;) {
        const long long got = decoder.read(buffer.data(), buffer.size(), d.error);
        // Samples read before the error stay in d, but ok remains false.
        if (got < 0) return d;
        if (got == 0) break;
        d.samples.insert(d.samples.end(), buffer.begin(), buffer.begin() + got);
    }
    d.samples_read = decoder.samples_read();
    d.ok = true;
    return d;
}

Tone measure_tone(const std::vector<std::int16_t>& samples, unsigned rate) {
    Tone tone;
    // Skips a tenth at each end, where encoder padding or fades would distort the result: 1000
    // samples leave 100 to 899.
    const std::size_t from = samples.size() / 10, to = samples.size() - samples.size() / 10;
    if (to <= from + 1 || rate == 0) return tone;
    std::size_t crossings = 0, first = 0, last = 0;
    double energy = 0;
    for (std::size_t i = from; i < to; ++i) {
        const double v = samples[i] / 32768.0;
        energy += v * v;
        if (i > from && (samples[i - 1] < 0) != (samples[i] < 0)) {
            // At 16000 Hz a 100 Hz tone crosses zero every 80 samples, so 11 crossings span 800
            // samples or 0.05 s, and 10 / 2 / 0.05 = 100.
            if (crossings++ == 0) first = i;
            last = i;
        }
    }
    // Half a period between crossings, measured from the first to the last.
    if (crossings > 1) tone.hz = (crossings - 1) / 2.0 / (static_cast<double>(last - first) / rate);
    // A sine's mean square is half its squared peak, hence the factor 2.
    tone.amplitude = std::sqrt(2 * energy / static_cast<double>(to - from));
    return tone;
}

}  // namespace decode_test
