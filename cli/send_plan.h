// What one entry is sent as: as it is (its file streamed by the client, or
// its URL), or converted to the service's form first; and why not, when it
// cannot be sent at all. The dry run prints plans; a real run follows them.
#pragma once

#include <string>

#include "audio_file.h"
#include "detect.h"
#include "entries.h"

namespace dictra_cli {

struct PlanOptions {
    std::string engine = "auto";        // --engine: auto, 8k, 16k
    std::string voice_format = "auto";  // --voice-format: auto, wav, mp3 (a fixed one sends files as they are)
    std::string convert = "auto";       // --convert: auto, never
};

struct SendPlan {
    SendSettings settings;
    bool convert = false;
    std::string source = "as is";  // or what it is converted from
    long long audio_ms = 0;        // from the header; 0 when unknown
    OpenRecording recording;       // open when convert is set, for the conversion to read on
};

// Reads only the file's type and header (no decoding). False with the
// refusal when the entry cannot be sent.
bool plan_entry(const Entry& entry, const PlanOptions& options, SendPlan& plan, Refusal& refusal);

}  // namespace dictra_cli
