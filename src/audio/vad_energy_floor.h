// The loudness of 10 ms frames against the background's, for a gate in front
// of the voice detector: WebRTC's detector alone, in a steady noise, takes
// the noise for voice after a few seconds of it (src/audio/DESIGN.md).
#pragma once

#include <cstddef>
#include <cstdint>

namespace ombrel_dictra {
namespace audio {

class EnergyFloor {
public:
    explicit EnergyFloor(unsigned rate);

    // The frame's level in dB below full scale (at least kQuietest), taken
    // above about 150 Hz so that hum and rumble do not count; the floor
    // moves with it.
    double level(const std::int16_t* frame, std::size_t count);

    // The background's level: it falls 0.3 dB a frame towards a quieter
    // frame and rises 1 dB a second, so speech, which dips between its
    // syllables, stays above it and a steady sound becomes it.
    double floor() const { return floor_; }

    static constexpr double kQuietest = -90;

private:
    double pole_;  // of the one-pole high-pass
    double last_in_ = 0, last_out_ = 0;
    double floor_ = 0;
    bool first_ = true;
};

}  // namespace audio
}  // namespace ombrel_dictra
