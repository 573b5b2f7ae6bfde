// Every kind of recording people have, made by ffmpeg: the decoder must give
// the source's rate, channels and length as ffprobe reads them, the length in
// samples that duration makes (within a codec frame or two), and the tone the
// file was made with at its frequency and level, mixed down to one channel.
#include <gtest/gtest.h>

#include <cmath>

#include "decode_fixtures.h"
#include "temp_dir.h"

namespace {

using namespace decode_test;

struct FormatCase {
    const char* name;
    const char* extension;
    std::vector<std::string> encode;  // ffmpeg output options
    unsigned rate;
    unsigned channels;
    bool video;
    const char* format;    // AudioInfo::format
    unsigned target;       // asked for (0: chosen by the source's rate)
    unsigned output_rate;  // expected
    unsigned frame;        // the codec's samples a frame; 0 for PCM/FLAC (exact)
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class DecodeFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DecodeFormats, RateLengthAndToneAsMade) {
    const FormatCase& c = GetParam();
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path file = dir.path() / (std::string("recording.") + c.extension);
    std::vector<std::string> argv{ffmpeg(), "-v", "error", "-y"};
    for (const std::string& a : tone_input(c.rate, c.channels, 3.0, c.video)) argv.push_back(a);
    if (c.video) {
        for (const std::string& a : video_and_audio_maps()) argv.push_back(a);
        argv.insert(argv.end(), {"-c:v", c.extension == std::string("webm") ? "libvpx-vp9" : "mpeg4"});
        if (c.extension == std::string("webm")) argv.insert(argv.end(), {"-deadline", "realtime"});
    }
    for (const std::string& a : c.encode) argv.push_back(a);
    argv.push_back(file.string());
    bool made = false;
    run_tool(argv, &made);
    ASSERT_TRUE(made);
    const double seconds = ffprobe_duration(file);
    ASSERT_GT(seconds, 0);

    const Decoded d = decode_all(file, c.target);
    ASSERT_TRUE(d.ok) << d.error.kind << ": " << d.error.message;
    EXPECT_EQ(d.info.format, c.format);
    EXPECT_EQ(d.info.rate, c.rate);
    EXPECT_EQ(d.info.channels, c.channels);
    EXPECT_EQ(d.info.describe,
              std::string(c.format) + " " + std::to_string(c.rate) + " Hz " + std::to_string(c.channels) + " ch");
    EXPECT_NEAR(static_cast<double>(d.info.duration_ms), seconds * 1000, 1.0);
    ASSERT_EQ(d.output_rate, c.output_rate);
    EXPECT_EQ(d.samples_read, static_cast<long long>(d.samples.size()));

    // A codec may add or drop up to a frame at each end (priming, padding).
    const double slack = 2.0 * c.frame / c.rate + 2.0 / c.output_rate;
    EXPECT_NEAR(static_cast<double>(d.samples.size()) / d.output_rate, seconds, slack)
        << "samples " << d.samples.size();

    const Tone tone = measure_tone(d.samples, d.output_rate);
    EXPECT_NEAR(tone.hz, kToneHz, kToneHz * 0.005);
    // Identical channels mix down to the same level whatever the layout
    // and the decoder's sample format.
    EXPECT_NEAR(tone.amplitude, kToneAmplitude, kToneAmplitude * 0.1);
}

const std::vector<std::string> kAac{"-c:a", "aac", "-b:a", "96k"};

INSTANTIATE_TEST_SUITE_P(
    Recordings, DecodeFormats,
    ::testing::Values(
        FormatCase{"m4a_aac_44k_stereo", "m4a", kAac, 44100, 2, false, "aac", 0, 16000, 1024},
        FormatCase{"m4a_aac_8k_mono", "m4a", kAac, 8000, 1, false, "aac", 0, 8000, 1024},
        FormatCase{"m4a_aac_8k_mono_at_16k", "m4a", kAac, 8000, 1, false, "aac", 16000, 16000, 1024},
        FormatCase{"mp4_video_and_aac", "mp4", kAac, 48000, 1, true, "aac", 0, 16000, 1024},
        FormatCase{"mov_alac", "mov", {"-c:a", "alac"}, 22050, 2, false, "alac", 0, 16000, 0},
        FormatCase{"mkv_video_and_ac3_5_1", "mkv", {"-c:a", "ac3"}, 48000, 6, true, "ac3", 0, 16000, 1536},
        FormatCase{"webm_video_and_opus", "webm", {"-c:a", "libopus"}, 48000, 2, true, "opus", 0, 16000, 960},
        FormatCase{"wma", "wma", {"-c:a", "wmav2"}, 44100, 2, false, "wma", 0, 16000, 2048},
        FormatCase{"mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}, 44100, 2, false, "mp3", 0, 16000, 1152},
        FormatCase{"ogg_vorbis", "ogg", {"-c:a", "libvorbis"}, 44100, 2, false, "vorbis", 0, 16000, 2048},
        FormatCase{"flac_24bit", "flac", {"-c:a", "flac", "-sample_fmt", "s32"}, 48000, 2, false, "flac", 0, 16000, 0},
        FormatCase{"wav_8bit_8k_mono", "wav", {"-c:a", "pcm_u8"}, 8000, 1, false, "wav", 0, 8000, 0},
        FormatCase{"wav_16bit_16k", "wav", {"-c:a", "pcm_s16le"}, 16000, 1, false, "wav", 0, 16000, 0},
        FormatCase{"wav_24bit_44k_stereo", "wav", {"-c:a", "pcm_s24le"}, 44100, 2, false, "wav", 0, 16000, 0},
        FormatCase{"wav_24bit_44k_stereo_at_8k", "wav", {"-c:a", "pcm_s24le"}, 44100, 2, false, "wav", 8000, 8000, 0}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// What decides whether a service takes a file as it is: the container, the
// codec (as ffprobe names it), the bits stored, and a RIFF WAV's own format
// tag, which FFmpeg's codec does not show (an extensible header's PCM is
// pcm_s16le too). ffmpeg writes WAVE_FORMAT_EXTENSIBLE above 48 kHz and
// above 16 bits, sox above 16 bits unless told wavpcm.
struct FactsCase {
    const char* name;
    const char* extension;
    std::vector<std::string> make;  // ffmpeg output options, or sox's whole command after "sox" when it starts "-n"
    const char* container;
    const char* codec;
    unsigned bits;
    unsigned riff_format_tag;
};

void PrintTo(const FactsCase& c, std::ostream* os) { *os << c.name; }

class DecodeFacts : public ::testing::TestWithParam<FactsCase> {};

TEST_P(DecodeFacts, ContainerCodecBitsAndWavHeader) {
    const FactsCase& c = GetParam();
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path file = dir.path() / (std::string("recording.") + c.extension);
    std::vector<std::string> argv;
    if (c.make.front() == "-n") {
        argv.push_back(sox());
        argv.insert(argv.end(), c.make.begin(), c.make.end());
        argv.insert(argv.end(), {file.string(), "synth", "1", "sine", "440"});
    } else {
        argv = {ffmpeg(), "-v", "error", "-y"};
        for (const std::string& a : tone_input(16000, 1, 1.0)) argv.push_back(a);
        argv.insert(argv.end(), c.make.begin(), c.make.end());
        argv.push_back(file.string());
    }
    bool made = false;
    run_tool(argv, &made);
    ASSERT_TRUE(made);
    std::string probed = run_tool({ffprobe(), "-v", "error", "-select_streams", "a:0", "-show_entries",
                                   "stream=codec_name", "-of", "csv=p=0", file.string()});
    probed.erase(probed.find_last_not_of("\r\n") + 1);

    const Decoded d = decode_all(file);
    ASSERT_TRUE(d.ok) << d.error.kind << ": " << d.error.message;
    EXPECT_EQ(d.info.container, c.container);
    EXPECT_EQ(d.info.codec, c.codec);
    EXPECT_EQ(d.info.codec, probed);
    EXPECT_EQ(d.info.bits, c.bits);
    EXPECT_EQ(d.info.riff_format_tag, c.riff_format_tag);
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, DecodeFacts,
    ::testing::Values(
        FactsCase{"wav_pcm16", "wav", {"-c:a", "pcm_s16le"}, "wav", "pcm_s16le", 16, 1},
        FactsCase{
            "wav_pcm16_96k_extensible", "wav", {"-c:a", "pcm_s16le", "-ar", "96000"}, "wav", "pcm_s16le", 16, 0xFFFE},
        FactsCase{"wav_float_extensible", "wav", {"-c:a", "pcm_f32le"}, "wav", "pcm_f32le", 32, 0xFFFE},
        FactsCase{"wav_pcm16_rf64", "wav", {"-c:a", "pcm_s16le", "-rf64", "always"}, "wav", "pcm_s16le", 16, 0},
        FactsCase{"wav_mulaw", "wav", {"-c:a", "pcm_mulaw"}, "wav", "pcm_mulaw", 0, 7},
        FactsCase{"sox_wav_24bit_extensible",
                  "wav",
                  {"-n", "-r", "16000", "-c", "1", "-b", "24"},
                  "wav",
                  "pcm_s24le",
                  24,
                  0xFFFE},
        FactsCase{"sox_wavpcm_24bit",
                  "wav",
                  {"-n", "-r", "16000", "-c", "1", "-b", "24", "-t", "wavpcm"},
                  "wav",
                  "pcm_s24le",
                  24,
                  1},
        FactsCase{"flac_24bit", "flac", {"-c:a", "flac", "-sample_fmt", "s32"}, "flac", "flac", 24, 0},
        FactsCase{"mp3", "mp3", {"-c:a", "libmp3lame"}, "mp3", "mp3", 0, 0},
        FactsCase{"mp2", "mp2", {"-c:a", "mp2"}, "mp3", "mp2", 0, 0},
        FactsCase{"m4a_aac", "m4a", kAac, "mov,mp4,m4a,3gp,3g2,mj2", "aac", 0, 0}),
    [](const ::testing::TestParamInfo<FactsCase>& info) { return std::string(info.param.name); });

}  // namespace
