// Recordings made of tones and silence for the pause splitter's tests:
// "speech" is syllables of a 160 Hz buzz with short dips between them (as
// speech has, which keeps the background level from rising into it), with
// the times of every part known to the sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ombrel_dictra/pause_splitter.h"

namespace split_test {

struct Span {
    long long from = 0, to = 0;  // samples
};

// Parts of a recording, produced in order, as a whole or a block at a time.
class SyntheticVoice {
public:
    // Under all of it, white noise at noise_db below full scale (RMS), or
    // nothing (0): digital silence between the speech.
    explicit SyntheticVoice(unsigned rate, double noise_db = 0);

    SyntheticVoice& silence(double seconds);
    // Syllables of 150 to 290 ms with 40 ms dips 40 dB down between them,
    // for about `seconds` (it ends with a whole syllable), at level_db RMS.
    SyntheticVoice& speech(double seconds, double level_db = -18);
    // The buzz for exactly `seconds`, without dips: a click or a knock when
    // short. Not counted as speech.
    SyntheticVoice& burst(double seconds, double level_db = -18);

    // Up to max samples of what is left; 0 at the end.
    std::size_t read(std::int16_t* out, std::size_t max);
    std::vector<std::int16_t> all();

    // Known once the parts are added (before reading).
    long long length() const { return length_; }
    const std::vector<Span>& speech_spans() const { return speech_; }
    const std::vector<Span>& dips() const { return dips_; }
    const std::vector<Span>& bursts() const { return bursts_; }
    unsigned rate() const { return rate_; }

private:
    struct Part {
        long long from, to;
        double amplitude;  // of the buzz: 0 in silence
    };
    double sample(const Part& part, long long at);

    unsigned rate_;
    double noise_;  // amplitude
    std::vector<double> buzz_;
    long long length_ = 0;
    std::vector<Part> parts_;
    std::vector<Span> speech_, dips_, bursts_;
    std::size_t part_ = 0;
    long long at_ = 0;
    std::uint32_t noise_state_ = 12345;
    std::uint32_t syllable_state_ = 777;
};

// Pieces from a splitter fed `block` samples at a time, each with the
// number of samples pushed when it became ready.
struct Taken {
    ombrel_dictra::audio::Piece piece;
    long long pushed = 0;
};
std::vector<Taken> split_all(SyntheticVoice& voice, const ombrel_dictra::audio::SplitSettings& settings,
                             std::size_t block = 4096,
                             const std::function<void(const ombrel_dictra::audio::PauseSplitter&)>& after_push = {});
std::vector<ombrel_dictra::audio::Piece> split_samples(unsigned rate, const std::vector<std::int16_t>& samples,
                                                       const ombrel_dictra::audio::SplitSettings& settings);

// Splitter settings in one call, for the tables of cases.
ombrel_dictra::audio::SplitSettings settings(ombrel_dictra::audio::SplitMode mode, double max_piece, double min_pause,
                                             double padding);

}  // namespace split_test
