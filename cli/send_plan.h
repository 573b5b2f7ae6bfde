// What one entry is sent as: as it is (its file streamed by the client, or
// its URL), or converted to the service's form first; and why not, when it
// cannot be sent at all. The dry run prints plans; a real run follows them.
#pragma once

#include <string>

#include "detect.h"
#include "entries.h"
#include "ombrel_dictra/audio_decoder.h"

namespace dictra_cli {

struct PlanOptions {
    std::string engine = "auto";        // --engine: auto, 8k, 16k
    std::string voice_format = "auto";  // --voice-format: auto, wav, mp3 (a fixed one sends files as they are)
    std::string convert = "auto";       // --convert: auto, never
    std::string split = "auto";         // --split: auto, pauses, never
    long long max_piece_ms = 30000;     // --max-piece-seconds: longer recordings are split (auto)
};

// The longest recording the service takes in one request.
constexpr long long kServiceMaxAudioMs = 600 * 1000;

struct SendPlan {
    SendSettings settings;
    bool convert = false;
    std::string source = "as is";  // or what it is converted from
    long long audio_ms = 0;        // from the header; 0 when unknown
    // Open when convert is set, for the conversion to read on at the rate
    // it converts to.
    ombrel_dictra::audio::AudioDecoder decoder;
    // Sent in pieces cut at pauses, each converted to WAV at `rate`; the
    // pieces' reader opens the file itself.
    bool split = false;
    unsigned rate = 0;
};

// Reads the file's header and its first samples (a recording that holds
// none is refused here), not the rest. False with the refusal when the
// entry cannot be sent.
bool plan_entry(const Entry& entry, const PlanOptions& options, SendPlan& plan, Refusal& refusal);

}  // namespace dictra_cli
