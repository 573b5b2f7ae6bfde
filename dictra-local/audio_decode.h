// Decoding of a recording (WAV or MP3, in memory) into the recogniser's
// input: mono 16-bit samples at the engine's rate, resampled with libsox's
// "rate" effect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dictra_local {

struct DecodedAudio {
    std::vector<std::int16_t> samples;  // mono at the output rate, empty when decoding failed
    std::int64_t duration_ms = 0;       // of the recording as sent
    std::string error;                  // empty on success: one sentence otherwise
};

// Loads libsox's format handlers; call once before any decode. Returns false
// when libsox cannot be initialised.
bool init_audio_decoding();

// format: "wav" (RIFF PCM, 16-bit, mono or stereo) or "mp3".
// expected_rate: the rate EngSerViceType names (8000 or 16000); a recording
// at another rate is refused. Recordings longer than max_seconds are
// refused, and so are recordings without a single sample. output_rate: the
// rate the recognition engine takes. Safe to call from several threads.
DecodedAudio decode_recording(std::string_view bytes, const std::string& format, unsigned expected_rate,
                              double max_seconds, unsigned output_rate);

// What every recording without samples is told, whatever its encoding.
constexpr const char* kNoAudioMessage = "the recording holds no audio";

}  // namespace dictra_local
