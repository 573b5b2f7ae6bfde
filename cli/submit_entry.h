// One entry from start to row: its settings, its tries with back-off, and
// the row that says how it ended.
#pragma once

#include <optional>
#include <random>
#include <string>

#include "OmbrelDictraApi.h"
#include "entries.h"
#include "retry.h"
#include "row_format.h"
#include "stop_signal.h"

namespace dictra_cli {

struct SubmitPolicy {
    std::string engine = "auto";        // --engine
    std::string voice_format = "auto";  // --voice-format
    std::string secret_id;
    std::string secret_key;
    int retries = 3;
    Backoff backoff;
};

// Sends the entry with `client` (configured for the service, silent). No
// row (nullopt) when a stop came before its first try; a stop during the
// back-off ends it with its last try's row.
std::optional<Row> submit_entry(const Entry& entry, OmbrelDictraApi& client, const SubmitPolicy& policy,
                                RateLimiter& rate, StopSignal& stop, std::mt19937_64& random);

// The row for one outcome of the client.
Row row_for(const std::string& path, const OmbrelDictraOutcome& outcome);

}  // namespace dictra_cli
