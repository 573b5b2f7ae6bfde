#include "vad_webrtc.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

namespace ombrel_dictra {
namespace audio {

void WebRtcVoice::Deleter::operator()(webrtc::AudioProcessing* module) const { delete module; }

WebRtcVoice::WebRtcVoice() = default;
WebRtcVoice::~WebRtcVoice() = default;
WebRtcVoice::WebRtcVoice(WebRtcVoice&&) noexcept = default;
WebRtcVoice& WebRtcVoice::operator=(WebRtcVoice&&) noexcept = default;

bool WebRtcVoice::open(unsigned rate) {
    module_.reset();
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) return false;
    // Create() hands over a new object: owned here from the first moment.
    module_.reset(webrtc::AudioProcessing::Create());
    if (!module_) return false;
    webrtc::VoiceDetection* voice = module_->voice_detection();
    // Moderate: the module's middle setting, which with the energy gate in
    // front of it found the pauses best (src/audio/DESIGN.md).
    if (voice->Enable(true) != webrtc::AudioProcessing::kNoError ||
        voice->set_likelihood(webrtc::VoiceDetection::kModerateLikelihood) != webrtc::AudioProcessing::kNoError ||
        voice->set_frame_size_ms(10) != webrtc::AudioProcessing::kNoError) {
        module_.reset();
        return false;
    }
    frame_ = std::make_unique<webrtc::AudioFrame>();
    rate_ = rate;
    return true;
}

bool WebRtcVoice::voiced(const std::int16_t* frame) {
    if (!module_) return false;
    frame_->UpdateFrame(0, 0, frame, rate_ / 100, static_cast<int>(rate_), webrtc::AudioFrame::kNormalSpeech,
                        webrtc::AudioFrame::kVadUnknown, 1);
    if (module_->ProcessStream(frame_.get()) != webrtc::AudioProcessing::kNoError) return false;
    return module_->voice_detection()->stream_has_voice();
}

}  // namespace audio
}  // namespace ombrel_dictra
