/*
 * Builds repeatable test recordings and runs samples through PauseSplitter. The silence, speech
 * and burst calls only append parts, laid end to end on one timeline counted in samples; the sound
 * itself is computed later, as read walks those parts with a cursor that only moves forward. A
 * voice therefore yields its samples once, and split_all uses up what is left of it. The noise and
 * syllable generators start from fixed seeds, so the same calls give the same samples.
 */
#include "split_signals.h"

#include <algorithm>
#include <cmath>

namespace split_test {

using ombrel_dictra::audio::PauseSplitter;
using ombrel_dictra::audio::Piece;
using ombrel_dictra::audio::SplitSettings;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFullScale = 32767;

// Amplitude ratio, not power: -20 gives 0.1 and 0 gives 1.
double from_db(double db) { return std::pow(10.0, db / 20); }

}  // namespace

// White noise of uniform samples in [-a, a] has an RMS of a / sqrt(3).
SyntheticVoice::SyntheticVoice(unsigned rate, double noise_db)
    : rate_(rate), noise_(noise_db < 0 ? from_db(noise_db) * std::sqrt(3.0) : 0), buzz_(rate / 160) {
    // One period of the buzz: 160 Hz is a whole number of samples at 8 and 16 kHz.
    for (std::size_t i = 0; i < buzz_.size(); ++i) {
        double v = 0;
        // Each harmonic completes whole cycles within the table, so the buzz can loop without a
        // jump.
        for (int k = 1; k <= 6; ++k) v += std::sin(2 * kPi * k * static_cast<double>(i) / buzz_.size()) / k;
        buzz_[i] = v;
    }
}

SyntheticVoice& SyntheticVoice::silence(double seconds) {
    const long long n = std::llround(seconds * rate_);
    parts_.push_back({length_, length_ + n, 0});
    length_ += n;
    return *this;
}

SyntheticVoice& SyntheticVoice::speech(double seconds, double level_db) {
    const long long end = length_ + std::llround(seconds * rate_);
    const long long from = length_;
    const long long dip = rate_ * 40 / 1000;
    // The buzz is harmonics 1..6 at 1/k: its RMS is sqrt(sum 1/k^2 / 2).
    const double amplitude = from_db(level_db) / std::sqrt(1.4913889 / 2);
    for (;;) {
        syllable_state_ = syllable_state_ * 1103515245u + 12345u;
        // The remainder is 0 to 140, giving 150 to 290 ms: 1200 to 2320 samples at 8 kHz.
        const long long syllable = rate_ * (150 + (syllable_state_ >> 16) % 141) / 1000;
        parts_.push_back({length_, length_ + syllable, amplitude});
        length_ += syllable;
        // Tested only after a syllable, so even speech(0) adds one. If a syllable stops just short
        // of the end, a dip and another syllable follow, overshooting by up to almost 330 ms.
        if (length_ >= end) break;
        parts_.push_back({length_, length_ + dip, amplitude * 0.01});
        dips_.push_back({length_, length_ + dip});
        length_ += dip;
    }
    speech_.push_back({from, length_});
    return *this;
}

SyntheticVoice& SyntheticVoice::burst(double seconds, double level_db) {
    const long long n = std::llround(seconds * rate_);
    parts_.push_back({length_, length_ + n, from_db(level_db) / std::sqrt(1.4913889 / 2)});
    bursts_.push_back({length_, length_ + n});
    length_ += n;
    return *this;
}

double SyntheticVoice::sample(const Part& part, long long at) {
    double noise = 0;
    if (noise_ > 0) {
        noise_state_ = noise_state_ * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^23 give 0 to just under 2, shifted here to [-1, 1).
        noise = noise_ * ((noise_state_ >> 8) / 8388608.0 - 1.0);
    }
    if (part.amplitude == 0) return noise;
    // The phase comes from the position in the whole recording, so it doesn't restart with each
    // part.
    const double v = buzz_[static_cast<std::size_t>(at % static_cast<long long>(buzz_.size()))];
    // 10 ms raised-cosine edges: no clicks where a syllable starts or stops.
    const long long ramp = rate_ / 100;
    // Distance to the nearer edge, 0 on the part's first and last samples. At 8 kHz the ramp is 80
    // samples, so 40 gives a gain of 0.5; a part of 160 samples or fewer never reaches full level.
    const long long into = std::min(at - part.from, part.to - 1 - at);
    const double edge = into >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(kPi * static_cast<double>(into) / ramp);
    return part.amplitude * v * edge + noise;
}

std::size_t SyntheticVoice::read(std::int16_t* out, std::size_t max) {
    std::size_t n = 0;
    while (n < max && part_ < parts_.size()) {
        const Part& part = parts_[part_];
        // Positions are absolute, so the next part needs no reset of at_, and a part of zero
        // length is skipped.
        if (at_ >= part.to) {
            ++part_;
            continue;
        }
        const double v = sample(part, at_) * kFullScale;
        // Loud peaks saturate here instead of wrapping round in the narrowing cast.
        out[n++] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
        ++at_;
    }
    return n;
}

std::vector<std::int16_t> SyntheticVoice::all() {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(length_ - at_));
    samples.resize(read(samples.data(), samples.size()));
    return samples;
}

std::vector<Taken> split_all(SyntheticVoice& voice, const SplitSettings& settings, std::size_t block,
                             const std::function<void(const PauseSplitter&)>& after_push) {
    PauseSplitter splitter(voice.rate(), settings);
    std::vector<Taken> taken;
    std::vector<std::int16_t> buffer(block);
    long long pushed = 0;
    Piece piece;
    for (;;) {
        const std::size_t n = voice.read(buffer.data(), buffer.size());
        if (n == 0) break;
        splitter.push(buffer.data(), n);
        // Counted before pieces are taken, so a piece's count includes the block that closed it.
        pushed += static_cast<long long>(n);
        // Runs while finished pieces are still waiting in the splitter.
        if (after_push) after_push(splitter);
        while (splitter.next(piece)) taken.push_back({std::move(piece), pushed});
    }
    splitter.finish();
    while (splitter.next(piece)) taken.push_back({std::move(piece), pushed});
    return taken;
}

std::vector<Piece> split_samples(unsigned rate, const std::vector<std::int16_t>& samples,
                                 const SplitSettings& settings) {
    PauseSplitter splitter(rate, settings);
    std::vector<Piece> pieces;
    Piece piece;
    for (std::size_t at = 0; at < samples.size(); at += 3000) {
        splitter.push(samples.data() + at, std::min<std::size_t>(3000, samples.size() - at));
        while (splitter.next(piece)) pieces.push_back(std::move(piece));
    }
    splitter.finish();
    while (splitter.next(piece)) pieces.push_back(std::move(piece));
    return pieces;
}

ombrel_dictra::audio::SplitSettings settings(ombrel_dictra::audio::SplitMode mode, double max_piece, double min_pause,
                                             double padding) {
    ombrel_dictra::audio::SplitSettings s;
    s.mode = mode;
    s.max_piece_seconds = max_piece;
    s.min_pause_seconds = min_pause;
    s.padding_seconds = padding;
    return s;
}

}  // namespace split_test
