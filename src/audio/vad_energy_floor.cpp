/*
 * Measures each frame's level after a high-pass filter and lets a running floor follow it, quickly
 * down and slowly up. Filter and floor both carry over from frame to frame, so a recording's
 * frames must go through one object in order.
 */
#include "vad_energy_floor.h"

#include <algorithm>
#include <cmath>

namespace ombrel_dictra {
namespace audio {

namespace {

constexpr double kHighPassHz = 150;
constexpr double kFallPerFrame = 0.3;   // dB
constexpr double kRisePerFrame = 0.01;  // dB: 1 dB a second
constexpr double kPi = 3.14159265358979323846;

}  // namespace

EnergyFloor::EnergyFloor(unsigned rate) : pole_(std::exp(-2 * kPi * kHighPassHz / (rate == 0 ? 16000 : rate))) {}

double EnergyFloor::level(const std::int16_t* frame, std::size_t count) {
    double sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double in = frame[i];
        last_out_ = pole_ * (last_out_ + in - last_in_);
        last_in_ = in;
        sum += last_out_ * last_out_;
    }
    const double mean = count == 0 ? 0 : sum / static_cast<double>(count) / (32768.0 * 32768.0);
    // The 1e-12 keeps the logarithm finite for digital silence, whose -120 dB is then raised to
    // kQuietest.
    const double db = std::max(kQuietest, 10 * std::log10(mean + 1e-12));
    if (first_) {
        floor_ = db;
        first_ = false;
    } else if (db < floor_) {
        // With the floor at -60, a frame at -70 moves it to -60.3 and one at -50 to -59.99; max
        // and min keep it from passing the frame.
        floor_ = std::max(db, floor_ - kFallPerFrame);
    } else {
        floor_ = std::min(db, floor_ + kRisePerFrame);
    }
    return db;
}

}  // namespace audio
}  // namespace ombrel_dictra
