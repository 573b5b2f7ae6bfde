// The run: entries planned and converted on `jobs` threads, sent on one
// OmbrelDictraPool of `jobs` connections (the library's transport and retry
// policy), each row written the moment its entry ends.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "OmbrelDictraApi.h"
#include "entries.h"
#include "ombrel_dictra/pause_splitter.h"
#include "output_file.h"
#include "piece_log.h"
#include "prepare_entry.h"
#include "progress.h"
#include "rate_limiter.h"
#include "stop_signal.h"

namespace dictra_cli {

struct RunSettings {
    int jobs = 4;
    int tries = 4;  // the retry policy's attempts, for the notes
    OutputFormat format = OutputFormat::Jsonl;
    EntryPolicy entry;
    ombrel_dictra::audio::SplitSettings split;  // how recordings sent in pieces are cut
    // Where the ok pieces of long recordings are kept as they end (for
    // --resume), and those an earlier run kept; may be null.
    PieceLog* pieces = nullptr;
    // Told of each retry and its reason (--verbose); may be empty.
    std::function<void(const std::string&)> note;
    // Where each finished entry's row goes instead of the row sink (a file
    // per recording: subtitles); false with the reason fails that entry.
    std::function<bool(const Entry& entry, const Row& row, std::string& error)> deliver;
    // Told, at the first stop signal, how many entries are still in flight
    // and will finish; may be empty.
    std::function<void(std::size_t in_flight)> finishing;
};

struct RunOutcome {
    std::size_t not_done = 0;  // entries without a row: not started, or cancelled by a stop
    std::string write_error;   // set when the output failed; the run then stopped
};

// Sends the entries with `prototype`'s settings (service, limits, retry
// policy; its retry sink is replaced). At most jobs + 1 entries are
// prepared or in flight at once, so that at most that many converted
// recordings are held, and at most `jobs` in flight, so that each starts
// when submitted and --rate spaces the starts. A stop starts nothing more;
// what is in flight finishes and gets its row, unless the stop cancels it
// too (the output failing): cancelled entries get no row, so that --resume
// sends them again.
RunOutcome run_entries(const std::vector<Entry>& entries, const OmbrelDictraApi& prototype, const RunSettings& settings,
                       RateLimiter& rate, RowSink& sink, StopSignal& stop, Tally& tally);

}  // namespace dictra_cli
