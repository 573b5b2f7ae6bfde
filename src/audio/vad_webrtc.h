// WebRTC's voice activity detector, through the audio processing module of
// webrtc-audio-processing (the only part of it that library ships headers
// for) with every other stage of that module left off.
#pragma once

#include <cstdint>
#include <memory>

namespace webrtc {
class AudioFrame;
class AudioProcessing;
}  // namespace webrtc

namespace ombrel_dictra {
namespace audio {

class WebRtcVoice {
public:
    WebRtcVoice();
    ~WebRtcVoice();
    WebRtcVoice(WebRtcVoice&&) noexcept;
    WebRtcVoice& operator=(WebRtcVoice&&) noexcept;

    // rate 8000, 16000, 32000 or 48000. False when the module cannot be made
    // or refuses the rate.
    bool open(unsigned rate);

    // One 10 ms frame (rate / 100 samples): whether it holds voice. A frame
    // the module refuses counts as no voice.
    bool voiced(const std::int16_t* frame);

private:
    struct Deleter {
        void operator()(webrtc::AudioProcessing* module) const;
    };
    std::unique_ptr<webrtc::AudioProcessing, Deleter> module_;
    std::unique_ptr<webrtc::AudioFrame> frame_;  // 7.7 KB: kept off the stack
    unsigned rate_ = 0;
};

}  // namespace audio
}  // namespace ombrel_dictra
