// One entry made ready to send: its plan and, where the service would
// refuse it as it is, its conversion, both CPU work done before the upload.
// What cannot be sent at all ends here with its row.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "OmbrelDictraApi.h"
#include "answer_fields.h"
#include "entries.h"
#include "row_format.h"
#include "send_plan.h"

namespace dictra_cli {

struct EntryPolicy {
    PlanOptions plan;
    AnswerFields fields;
    std::string secret_id;
    std::string secret_key;
};

// A recording being sent in pieces (the runner's).
struct SplitRecording;

// Which piece of a split recording a prepared submission is.
struct PieceOf {
    std::shared_ptr<SplitRecording> recording;
    std::size_t index = 0;
    long long start_ms = 0;
    long long end_ms = 0;
    bool forced = false;
};

struct PreparedEntry {
    std::optional<Row> refused;  // set when nothing is to be sent: the entry's row
    OmbrelDictraConfig config;   // the credentials and the entry's engine, source and format
    bool send_audio = false;     // send `audio` (SubmitAudio); else the entry's path or URL (Submit)
    std::string audio;           // the converted WAV
    std::string source;          // what it was converted from, or "as is"
    long long audio_ms = 0;
    long long prepare_us = 0;  // planning and conversion
    // Sent in pieces: the runner reads the file and sends each piece as a
    // WAV at `rate` (config names its engine).
    bool split = false;
    unsigned rate = 0;
    std::optional<PieceOf> piece;  // set for one piece of a split recording
};

// Plans the entry and converts it where the plan says so. Before a
// conversion it asks `may_convert`, which may wait (for room to hold the
// converted recording); nullopt when that says no (the run stopped). The
// time spent in it is not counted in prepare_us.
std::optional<PreparedEntry> prepare_entry(const Entry& entry, const EntryPolicy& policy,
                                           const std::function<bool()>& may_convert);

// The row of a prepared entry whose submission ended with `outcome`: its
// ms is the preparation and the whole submission (every attempt and pause).
Row sent_row(const Entry& entry, const PreparedEntry& prepared, const OmbrelDictraOutcome& outcome,
             const AnswerFields& fields);

}  // namespace dictra_cli
