// The worker pool: N threads, each with its own copy of the configured
// client (and so its own kept connection), taking entries in order and
// writing each row the moment its entry ends.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "OmbrelDictraApi.h"
#include "entries.h"
#include "output_file.h"
#include "progress.h"
#include "stop_signal.h"
#include "submit_entry.h"

namespace dictra_cli {

struct RunOutcome {
    std::size_t not_started = 0;
    std::string write_error;  // set when the output failed; the run then stopped
};

RunOutcome run_entries(const std::vector<Entry>& entries, const OmbrelDictraApi& prototype, int jobs,
                       const SubmitPolicy& policy, RateLimiter& rate, RowSink& sink, OutputFormat format,
                       StopSignal& stop, Tally& tally);

}  // namespace dictra_cli
