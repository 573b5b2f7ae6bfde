#include "vad_detector.h"

namespace ombrel_dictra {
namespace audio {

VoiceDetector::VoiceDetector() : energy_(16000) {}

bool VoiceDetector::open(unsigned rate) {
    if (!voice_.open(rate)) return false;
    energy_ = EnergyFloor(rate);
    frame_samples_ = rate / 100;
    return true;
}

FrameVerdict VoiceDetector::frame(const std::int16_t* samples) {
    FrameVerdict verdict;
    const double level = energy_.level(samples, frame_samples_);
    verdict.level_db = static_cast<float>(level);
    // The module runs on every frame, so that its own model of the
    // background keeps up, whatever the gate says.
    const bool voiced = voice_.voiced(samples);
    verdict.speech = voiced && level > energy_.floor() + kGateDb;
    return verdict;
}

}  // namespace audio
}  // namespace ombrel_dictra
