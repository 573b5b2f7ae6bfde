// The counts of a run, the redrawn progress line and the closing summary.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "stop_signal.h"

namespace dictra_cli {

struct Tally {
    std::atomic<std::size_t> ok{0};
    std::atomic<std::size_t> failed{0};
};

// "37/100 done, 2 failed, 12.3 per s, 3 s elapsed, ETA 5 s"
std::string progress_line(std::size_t done, std::size_t total, std::size_t failed, double elapsed_seconds);

// "N entries: X ok, Y failed, Z skipped in T s (R per s)", R over the
// entries this run finished; ", W not done" after the skipped when a stop
// left entries without a row, so that the counts add up to N.
std::string summary_line(std::size_t entries, std::size_t ok, std::size_t failed, std::size_t skipped,
                         std::size_t not_done, double elapsed_seconds);

// Redraws the progress line on standard error a few times a second while
// the run lasts; finish() draws it a last time and ends the line. Each draw
// holds `screen`, the lock of the rows' writer.
class ProgressDisplay {
public:
    ProgressDisplay(const Tally& tally, std::size_t total, StopSignal& stop, std::mutex& screen);
    ~ProgressDisplay();
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;
    void finish();
    // Erases the line, for a row about to be written to the same terminal;
    // the caller holds `screen`.
    static void clear_line();

private:
    void draw();
    const Tally& tally_;
    std::size_t total_;
    StopSignal& stop_;
    std::mutex& screen_;
    std::chrono::steady_clock::time_point start_;
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace dictra_cli
