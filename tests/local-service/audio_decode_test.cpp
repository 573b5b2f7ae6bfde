// The recogniser hears 16 kHz mono: a recording at 8 kHz must be resampled
// with a proper low-pass (no spectral images, as sample repetition or linear
// interpolation leave them), and stereo mixed down to one channel of the same
// length and level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio_decode.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A RIFF PCM 16-bit WAV of interleaved samples.
std::string make_wav(const std::vector<std::int16_t>& samples, unsigned rate, unsigned channels) {
    std::string w = "RIFF";
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    put_le(w, 36 + data_bytes, 4);
    w += "WAVEfmt ";
    put_le(w, 16, 4);
    put_le(w, 1, 2);  // PCM
    put_le(w, channels, 2);
    put_le(w, rate, 4);
    put_le(w, rate * channels * 2, 4);
    put_le(w, channels * 2, 2);
    put_le(w, 16, 2);
    w += "data";
    put_le(w, data_bytes, 4);
    for (std::int16_t s : samples) put_le(w, static_cast<std::uint16_t>(s), 2);
    return w;
}

std::vector<std::int16_t> sine(double freq, unsigned rate, double seconds, double amplitude) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(rate * seconds));
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * std::sin(2 * kPi * freq * i / rate)));
    return out;
}

// Amplitude of the freq component (Goertzel), over the middle of the signal
// so that the resampler's start and end transients do not count.
double amplitude_at(const std::vector<std::int16_t>& x, double freq, unsigned rate) {
    const std::size_t begin = x.size() / 8, end = x.size() - x.size() / 8;
    const double w = 2 * kPi * freq / rate;
    double s1 = 0, s2 = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const double s0 = x[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    return 2 * std::sqrt(power) / static_cast<double>(end - begin);
}

class AudioDecodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(dictra_local::init_audio_decoding()); }
};

TEST_F(AudioDecodeTest, EightKilohertzIsResampledWithoutImages) {
    // A 1 kHz tone at 8 kHz. Naive upsampling to 16 kHz leaves an image at
    // 8 - 1 = 7 kHz: about -17 dB for sample repetition, -35 dB for linear
    // interpolation. A proper resampler keeps it below -60 dB.
    const auto in = sine(1000, 8000, 1.0, 10000);
    const auto out = dictra_local::decode_recording(make_wav(in, 8000, 1), "wav", 8000, 60, 16000);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.duration_ms, 1000);
    EXPECT_NEAR(static_cast<double>(out.samples.size()), 16000.0, 16.0);
    const double tone = amplitude_at(out.samples, 1000, 16000);
    const double image = amplitude_at(out.samples, 7000, 16000);
    EXPECT_NEAR(tone, 10000, 300);
    EXPECT_LT(20 * std::log10(image / tone), -60) << "image amplitude " << image;
}

TEST_F(AudioDecodeTest, SixteenKilohertzPassesThroughUnchanged) {
    const auto in = sine(440, 16000, 0.5, 8000);
    const auto out = dictra_local::decode_recording(make_wav(in, 16000, 1), "wav", 16000, 60, 16000);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.samples, in);
    EXPECT_EQ(out.duration_ms, 500);
}

TEST_F(AudioDecodeTest, StereoIsMixedToOneChannelOfTheSameLength) {
    // Left carries a 500 Hz tone, right a 2 kHz tone: the mono result holds
    // both at half amplitude, and as many samples as there were frames.
    const auto left = sine(500, 16000, 0.5, 12000);
    const auto right = sine(2000, 16000, 0.5, 12000);
    std::vector<std::int16_t> interleaved;
    for (std::size_t i = 0; i < left.size(); ++i) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    const auto out = dictra_local::decode_recording(make_wav(interleaved, 16000, 2), "wav", 16000, 60, 16000);
    ASSERT_EQ(out.error, "");
    EXPECT_EQ(out.samples.size(), left.size());
    EXPECT_EQ(out.duration_ms, 500);
    EXPECT_NEAR(amplitude_at(out.samples, 500, 16000), 6000, 200);
    EXPECT_NEAR(amplitude_at(out.samples, 2000, 16000), 6000, 200);
}

TEST_F(AudioDecodeTest, RecordingsAboveTheLengthLimitAreRefused) {
    const auto in = sine(440, 8000, 3.0, 1000);
    const auto out = dictra_local::decode_recording(make_wav(in, 8000, 1), "wav", 8000, 2, 16000);
    EXPECT_NE(out.error.find("longer than the 2 seconds"), std::string::npos) << out.error;
    EXPECT_TRUE(out.samples.empty());
}

}  // namespace
