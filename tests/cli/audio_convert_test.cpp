// The conversion's own contract: clipping instead of wrapping (in the
// decoder's samples), and a peak memory that follows the converted
// recording, not the source.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "audio_convert.h"
#include "ombrel_dictra/wav_form.h"
#include "send_plan.h"
#include "skip_under_sanitizers.h"

namespace {

using ombrel_dictra::audio::to_pcm16;

TEST(ToPcm16, ClipsBeyondFullScaleAndNeverWraps) {
    struct Case {
        float in;
        int out;
    };
    for (const Case c : {Case{0.0f, 0}, Case{0.5f, 16384}, Case{-0.5f, -16384}, Case{1.0f, 32767}, Case{-1.0f, -32768},
                         Case{1.5f, 32767}, Case{-7.0f, -32768}, Case{1e30f, 32767},
                         Case{-std::numeric_limits<float>::infinity(), -32768},
                         Case{std::numeric_limits<float>::quiet_NaN(), 0}, Case{1.0f / 32768, 1}}) {
        EXPECT_EQ(to_pcm16(c.in), c.out) << c.in;
    }
}

long max_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Stereo 48 kHz float noise, written with libsndfile.
void write_float_noise(const std::string& path, int seconds) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    std::vector<float> chunk(2 * 4800);
    unsigned seed = 1;
    for (int block = 0; block < 10 * seconds; ++block) {
        for (auto& v : chunk) v = static_cast<float>((seed = seed * 1103515245u + 12345u) >> 16) / 65536.0f - 0.5f;
        ASSERT_EQ(sf_writef_float(file, chunk.data(), 4800), 4800);
    }
    sf_close(file);
}

// Planned and converted in one piece, as --split never sends it.
void convert_whole(const std::string& path, dictra_cli::SendPlan& plan, dictra_cli::Conversion& out) {
    dictra_cli::Refusal refusal;
    dictra_cli::PlanOptions whole;
    whole.split = "never";
    ASSERT_TRUE(dictra_cli::plan_entry(dictra_cli::Entry{path, false, {}, {}}, whole, plan, refusal))
        << refusal.message;
    ASSERT_TRUE(plan.convert);
    ASSERT_TRUE(dictra_cli::convert_recording(plan.decoder, out, refusal)) << refusal.message;
}

// Two minutes of 48 kHz stereo float noise (46 MB) become 3.8 MB of 16 kHz
// mono: the process grows by that and a few fixed buffers, not by the source.
TEST(ConvertRecording, PeakMemoryFollowsTheResultNotTheSource) {
    OMBREL_SKIP_UNDER_SANITIZERS();
    // Their own names: two runs of the suite at once must not share the files.
    const std::string suffix = "-" + std::to_string(::getpid()) + ".wav";
    const std::string warm_up = ::testing::TempDir() + "/dictra-peak-warm-up" + suffix;
    const std::string path = ::testing::TempDir() + "/dictra-peak-source" + suffix;
    ASSERT_NO_FATAL_FAILURE(write_float_noise(warm_up, 1));
    ASSERT_NO_FATAL_FAILURE(write_float_noise(path, 120));
    {
        // FFmpeg's code and tables are paged in by the first recording a
        // process decodes (about 7 MiB, counted in the peak RSS), once.
        dictra_cli::SendPlan plan;
        dictra_cli::Conversion out;
        ASSERT_NO_FATAL_FAILURE(convert_whole(warm_up, plan, out));
    }
    const long before = max_rss_kib();
    {
        dictra_cli::SendPlan plan;
        dictra_cli::Conversion out;
        ASSERT_NO_FATAL_FAILURE(convert_whole(path, plan, out));
        EXPECT_EQ(plan.source, "wav 48000 Hz 2 ch 32-bit float");
        EXPECT_EQ(out.rate, 16000u);
        EXPECT_EQ(out.audio_ms, 120 * 1000);
        EXPECT_NEAR(static_cast<double>(out.wav.size() - 44), 16000.0 * 120 * 2, 64);
        const long grown_kib = max_rss_kib() - before;
        const long allowed_kib = static_cast<long>(out.wav.capacity() / 1024) + 4 * 1024;
        EXPECT_LE(grown_kib, allowed_kib) << "source 46 MB, result " << out.wav.size() / 1024 << " KiB";
        std::printf("peak growth %ld KiB for a %zu KiB result from a %ld KiB source\n", grown_kib,
                    out.wav.size() / 1024, 48000L * 120 * 2 * 4 / 1024);
    }
    std::remove(warm_up.c_str());
    std::remove(path.c_str());
}

}  // namespace
