// A local recording as FFmpeg's decoder reads it: its words in the rows,
// and whether the service takes it as it is.
#pragma once

#include <string>

#include "ombrel_dictra/audio_decoder.h"

namespace dictra_cli {

// "flac 44100 Hz 2 ch 16-bit", "wav 48000 Hz 2 ch 32-bit float", "mp3 48000 Hz 1 ch"
std::string describe_source(const ombrel_dictra::audio::AudioInfo& info);
// "wav 44100 Hz, 2 channels, 24-bit, WAVE_FORMAT_EXTENSIBLE"
std::string describe_for_refusal(const ombrel_dictra::audio::AudioInfo& info);

// The service takes 16-bit mono PCM WAV (RIFF, plain: not WAVE_FORMAT_EXTENSIBLE)
// and MP3 (MPEG layer III, as its own file), each at 8000 or 16000 Hz; with
// an engine fixed ("8k" / "16k"), only at that engine's rate.
bool service_takes_as_is(const ombrel_dictra::audio::AudioInfo& info, const std::string& engine_option);

// "wav" or "mp3": the label of a recording the service takes as it is.
const char* voice_format_of(const ombrel_dictra::audio::AudioInfo& info);

}  // namespace dictra_cli
