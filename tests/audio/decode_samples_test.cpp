// The samples themselves: WAV and FLAC decode bit-exact against sox's own
// reading of the same files, loud float sources are clipped (never wrapped),
// and the samples do not depend on how they are read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "decode_fixtures.h"
#include "temp_dir.h"

namespace {

using namespace decode_test;

// sox's samples of a file, as 32-bit integers (16 and 24 bits left-justified).
std::vector<std::int32_t> sox_samples(const fs::path& file) {
    // The "-" sends headerless samples to standard output, which run_tool returns as a string, so
    // four bytes make one sample of whichever channel comes next.
    const std::string raw =
        run_tool({sox(), file.string(), "-t", "raw", "-e", "signed-integer", "-b", "32", "-L", "-"});
    std::vector<std::int32_t> samples(raw.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Read as unsigned char, because a plain char above 0x7F could sign-extend and spoil the
        // higher bytes. Building the value by shifts gives the same result on any host byte order:
        // bytes 00 00 00 80 make 0x80000000, the most negative sample.
        const auto* p = reinterpret_cast<const unsigned char*>(raw.data() + 4 * i);
        samples[i] =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                                      static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
    }
    return samples;
}

// 16 bits of a left-justified sample: rounded to the nearest (ties to even),
// clipped at full scale.
std::int16_t to_16_bits(std::int32_t sample) {
    // A 16-bit source has zero low bits and divides exactly, so only 24-bit input is really
    // rounded: 32768 / 65536 = 0.5 goes to 0, and 98304 / 65536 = 1.5 goes to 2. nearbyint follows
    // the current rounding mode, which is ties to even by default.
    const double v = std::nearbyint(sample / 65536.0);
    // The clip must come before the cast: the 24-bit maximum 0x7FFFFF00 divides to about 32767.996
    // and rounds to 32768, which an int16_t cannot hold.
    return static_cast<std::int16_t>(std::min(32767.0, std::max(-32768.0, v)));
}

TEST(DecodeSamples, WavAndFlacAtTheServiceRatesAreBitExact) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Source {
        unsigned rate;
        int bits;
        const char* extension;
    };
    // Each rate here is also the one the decoder must put out when none is asked for, so no
    // resampling blurs the comparison. Rate, bits and extension together name the file, so no case
    // overwrites another.
    for (const Source& s : {Source{16000, 16, "wav"}, Source{16000, 24, "wav"}, Source{16000, 16, "flac"},
                            Source{16000, 24, "flac"}, Source{8000, 16, "wav"}, Source{8000, 24, "flac"}}) {
        const fs::path file =
            dir.path() / ("noise_" + std::to_string(s.rate) + "_" + std::to_string(s.bits) + "." + s.extension);
        SCOPED_TRACE(file.filename().string());
        run_tool({sox(), "-q", "-n", "-r", std::to_string(s.rate), "-c", "1", "-b", std::to_string(s.bits),
                  file.string(), "synth", "2", "whitenoise", "vol", "0.5"});
        // The expectation is read back from the written file, so the noise itself need not be
        // repeatable.
        const std::vector<std::int32_t> expected = sox_samples(file);
        // Two seconds of mono, 32000 samples at 16 kHz. An empty reference would otherwise let the
        // comparison loop pass without checking anything.
        ASSERT_EQ(expected.size(), 2u * s.rate);

        const Decoded d = decode_all(file);
        ASSERT_TRUE(d.ok) << d.error.kind << ": " << d.error.message;
        ASSERT_EQ(d.output_rate, s.rate);
        ASSERT_EQ(d.samples.size(), expected.size());
        std::size_t differ = 0, first = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // The count rises only on a mismatch, since && skips the right side otherwise, so
            // first keeps the index of the earliest one.
            if (d.samples[i] != to_16_bits(expected[i]) && differ++ == 0) first = i;
        }
        EXPECT_EQ(differ, 0u) << "first at sample " << first << ": " << d.samples[first] << " for " << expected[first];
    }
}

// Sources resampled to 16 kHz against FFmpeg's own command line with the
// same soxr settings, which mixes down and resamples in one libswresample
// step: mono comes out identical; several channels, which the decoder mixes
// down before soxr, differ by at most 1 LSB, and in few samples.
TEST(DecodeSamples, ResampledSourcesMatchFfmpegsOwnConversion) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    struct Source {
        const char* name;
        unsigned rate, channels;
        int bits;
        const char* noises;  // one for each channel
    };
    const Source sources[] = {
        {"mono_44k.wav", 44100, 1, 16, "pinknoise"},
        {"mono_48k.flac", 48000, 1, 24, "whitenoise"},
        {"stereo_44k.wav", 44100, 2, 16, "pinknoise whitenoise"},
        {"stereo_44k.flac", 44100, 2, 24, "whitenoise pinknoise"},
        {"stereo_22k.wav", 22050, 2, 16, "brownnoise whitenoise"},
        {"surround_48k.flac", 48000, 6, 16, "pinknoise whitenoise brownnoise pinknoise whitenoise brownnoise"},
    };
    for (const Source& s : sources) {
        SCOPED_TRACE(s.name);
        const fs::path file = dir.path() / s.name;
        std::vector<std::string> make{sox(),
                                      "-q",
                                      "-R",
                                      "-n",
                                      "-r",
                                      std::to_string(s.rate),
                                      "-c",
                                      std::to_string(s.channels),
                                      "-b",
                                      std::to_string(s.bits),
                                      file.string(),
                                      "synth",
                                      "3"};
        // Splits the list at its spaces into one argument per channel, as synth expects:
        // "pinknoise whitenoise" becomes two arguments. The last word has no space after it, so it
        // runs to the terminator, where the loop stops.
        for (const char* at = s.noises; *at != '\0';) {
            const char* end = std::strchr(at, ' ');
            make.emplace_back(at, end ? end : at + std::strlen(at));
            at = end ? end + 1 : at + std::strlen(at);
        }
        make.insert(make.end(), {"vol", "0.4"});
        run_tool(make);
        // The first aformat makes the source float before resampling, and the mono layout asked
        // for after aresample is what makes that step mix down as well. Reduction to 16 bits comes
        // last, for the raw output.
        const std::string raw =
            run_tool({ffmpeg(), "-v", "error", "-i", file.string(), "-af",
                      "aformat=sample_fmts=flt,aresample=16000:resampler=soxr:precision=20:rematrix_maxval=1,"
                      "aformat=sample_fmts=flt:channel_layouts=mono",
                      "-f", "s16le", "-"});
        std::vector<std::int16_t> expected(raw.size() / 2);
        // The bytes are taken in host order, so this relies on a little-endian machine, unlike
        // sox_samples.
        std::memcpy(expected.data(), raw.data(), expected.size() * 2);
        ASSERT_EQ(expected.size(), 48000u);

        const Decoded d = decode_all(file, 16000);
        ASSERT_TRUE(d.ok) << d.error.kind << ": " << d.error.message;
        ASSERT_EQ(d.samples.size(), expected.size());
        std::size_t differ = 0;
        int worst = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Both operands are promoted to int, so even a difference of 65535 does not overflow.
            const int by = std::abs(d.samples[i] - expected[i]);
            differ += by != 0;
            worst = std::max(worst, by);
        }
        if (s.channels == 1) {
            EXPECT_EQ(differ, 0u);
        } else {
            EXPECT_LE(worst, 1);
            // One percent of 48000 samples, so at most 480 may be off by one.
            EXPECT_LE(differ, expected.size() / 100);
        }
    }
}

TEST(DecodeSamples, LoudFloatSourceIsClippedNotWrapped) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path file = dir.path() / "loud.wav";
    // The file has to be float: an integer format could not store the peaks of 1.5, and the
    // decoder would have nothing to clip.
    run_tool({ffmpeg(), "-v", "error", "-y", "-f", "lavfi", "-i", "aevalsrc=1.5*sin(2*PI*440*t):c=mono:s=16000:d=1",
              "-c:a", "pcm_f32le", file.string()});
    const Decoded d = decode_all(file);
    ASSERT_TRUE(d.ok) << d.error.kind << ": " << d.error.message;
    ASSERT_EQ(d.samples.size(), 16000u);
    std::size_t at_full_scale = 0;
    for (std::size_t i = 0; i < d.samples.size(); ++i) {
        // The source is already at 16 kHz, so sample i lies at exactly i / 16000 s and the formula
        // can be evaluated again here.
        const double source = 1.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000);
        if (std::abs(source) >= 1.0) {
            ++at_full_scale;
            // A wrapped sample would show up with the opposite sign. Full scale is uneven: 32767
            // above zero, -32768 below.
            ASSERT_EQ(d.samples[i], source > 0 ? 32767 : -32768) << "sample " << i << " of " << source;
        } else if (std::abs(source) > 0.01) {
            // Close to zero a sample may round to 0 and lose its sign, so only values beyond 0.01,
            // about 327 in 16 bits, are checked.
            ASSERT_EQ(d.samples[i] > 0, source > 0) << "sample " << i << " of " << source;
        }
    }
    // The sine is clipped where |sin| is at least 2/3, about 53% of the time or some 8500 samples.
    // The bound only proves that the clipping branch was really exercised.
    EXPECT_GT(at_full_scale, 4000u);  // about half of a 1.5 x full-scale sine
}

// The pending samples of a frame carry over between reads of any size, and
// separate decoders share nothing.
TEST(DecodeSamples, SameSamplesWhateverTheBlockSizeAndThread) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path file = dir.path() / "tone.mp3";
    std::vector<std::string> argv{ffmpeg(), "-v", "error", "-y"};
    for (const std::string& a : tone_input(44100, 2, 2.0)) argv.push_back(a);
    argv.insert(argv.end(), {"-c:a", "libmp3lame", file.string()});
    run_tool(argv);

    // A block of 1048576 samples is far more than the roughly 32000 in the file, so this reference
    // is not split by the block size.
    const Decoded whole = decode_all(file, 0, 1 << 20);
    ASSERT_TRUE(whole.ok) << whole.error.kind << ": " << whole.error.message;
    ASSERT_GT(whole.samples.size(), 30000u);
    // An MP3 frame of 1152 samples at 44.1 kHz becomes about 418 at 16 kHz: blocks of 1 and 333
    // end inside frames, while 4096 spans several.
    for (std::size_t block : {std::size_t{1}, std::size_t{333}, std::size_t{4096}}) {
        const Decoded d = decode_all(file, 0, block);
        EXPECT_TRUE(d.samples == whole.samples) << "block " << block;
    }
    // Sized before any thread starts, so the elements never move and each thread writes only its
    // own.
    std::vector<Decoded> parallel(4);
    std::vector<std::thread> threads;
    for (Decoded& d : parallel) threads.emplace_back([&d, &file] { d = decode_all(file, 0, 1000); });
    // All threads must be joined before the results are compared, and before the vector goes,
    // since destroying a joinable thread ends the program.
    for (std::thread& t : threads) t.join();
    for (const Decoded& d : parallel) EXPECT_TRUE(d.ok && d.samples == whole.samples);

    // The end stays the end.
    ombrel_dictra::audio::AudioDecoder decoder;
    ombrel_dictra::audio::AudioError error;
    ASSERT_TRUE(decoder.open(file.string(), 0, error));
    // Ten samples of room to spare, so the first read meets the end of the file instead of just
    // filling the buffer. The second must then return 0 and leave the running count unchanged.
    std::vector<std::int16_t> buffer(whole.samples.size() + 10);
    EXPECT_EQ(decoder.read(buffer.data(), buffer.size(), error), static_cast<long long>(whole.samples.size()));
    EXPECT_EQ(decoder.read(buffer.data(), buffer.size(), error), 0);
    EXPECT_EQ(decoder.samples_read(), static_cast<long long>(whole.samples.size()));
}

}  // namespace
