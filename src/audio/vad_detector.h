// Which 10 ms frames hold speech: WebRTC's voice detector, vetoed where the
// frame is hardly louder than the background (EnergyFloor), then smoothed
// (vad_smoothing.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vad_energy_floor.h"
#include "vad_webrtc.h"

namespace ombrel_dictra {
namespace audio {

struct FrameVerdict {
    bool speech = false;
    float level_db = 0;  // EnergyFloor::level: where a forced cut finds the quietest moment
};

class VoiceDetector {
public:
    VoiceDetector();
    // rate as WebRtcVoice::open takes it. False: the detector cannot run.
    bool open(unsigned rate);
    // One frame of rate / 100 samples.
    FrameVerdict frame(const std::int16_t* samples);

    // A frame this much louder than the floor may be speech.
    static constexpr double kGateDb = 4;

private:
    WebRtcVoice voice_;
    EnergyFloor energy_;
    std::size_t frame_samples_ = 0;
};

}  // namespace audio
}  // namespace ombrel_dictra
