/*
 * Formats the counts of a run as text and keeps one terminal line up to date from a background
 * thread. The thread calls draw about every 250 ms, which reads the shared tally and writes
 * progress_line under screen; finish ends the thread, draws once more and moves to a new line. The
 * tally, the stop signal and the mutex are held by reference, so they must outlive the display.
 */
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace dictra_cli {

namespace {

std::string fixed1(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string duration(double seconds) {
    // Rounds to the nearest second before choosing a form, so 59.6 becomes 60 and prints as 1:00,
    // while 3725 prints as 1:02:05.
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    } else if (s >= 60) {
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld s", s);
    }
    return text;
}

void write_stderr(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(2, text.data() + done, text.size() - done);
        if (n <= 0) return;  // progress is a courtesy: never fail the run over it
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string progress_line(std::size_t done, std::size_t total, std::size_t failed, double elapsed_seconds) {
    const double rate = elapsed_seconds > 0 ? done / elapsed_seconds : 0.0;
    std::string line = std::to_string(done) + "/" + std::to_string(total) + " done, " + std::to_string(failed) +
                       " failed, " + fixed1(rate) + " per s, " + duration(elapsed_seconds) + " elapsed";
    // 40 of 100 done in 8 s is 5 per s, so the remaining 60 give an ETA of 12 s. The test also
    // keeps the unsigned total - done from wrapping round.
    if (done < total) line += rate > 0 ? ", ETA " + duration((total - done) / rate) : ", ETA -";
    return line;
}

std::string summary_line(std::size_t entries, std::size_t ok, std::size_t failed, std::size_t skipped,
                         std::size_t not_done, double elapsed_seconds) {
    const double rate = elapsed_seconds > 0 ? (ok + failed) / elapsed_seconds : 0.0;
    std::string line = std::to_string(entries) + " entries: " + std::to_string(ok) + " ok, " + std::to_string(failed) +
                       " failed, " + std::to_string(skipped) + " skipped";
    if (not_done > 0) line += ", " + std::to_string(not_done) + " not done";
    return line + " in " + fixed1(elapsed_seconds) + " s (" + fixed1(rate) + " per s)";
}

ProgressDisplay::ProgressDisplay(const Tally& tally, std::size_t total, StopSignal& stop, std::mutex& screen)
    : tally_(tally), total_(total), stop_(stop), screen_(screen), start_(std::chrono::steady_clock::now()) {
    thread_ = std::thread([this] {
        while (!finished_.load()) {
            draw();
            // A stop wakes the sleep early; keep drawing until finish().
            if (!stop_.sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(250))) {
                // After a stop the first sleep no longer holds, so this one keeps the loop from
                // spinning.
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
    });
}

ProgressDisplay::~ProgressDisplay() { finish(); }

void ProgressDisplay::finish() {
    if (finished_.exchange(true)) return;
    // Joining first makes the draw below the last one. draw takes screen itself, so the caller
    // must not hold it, and the lock here comes only after that draw.
    if (thread_.joinable()) thread_.join();
    draw();
    std::lock_guard<std::mutex> lock(screen_);
    write_stderr("\n");
}

void ProgressDisplay::clear_line() { write_stderr("\r\x1b[K"); }

void ProgressDisplay::draw() {
    // failed is read once and used for both numbers, so the line cannot show more failures than
    // entries done.
    const std::size_t failed = tally_.failed.load();
    const std::size_t done = tally_.ok.load() + failed;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Carriage return, the line, then erase whatever a longer line left.
    std::lock_guard<std::mutex> lock(screen_);
    write_stderr("\r" + progress_line(done, total_, failed, elapsed) + "\x1b[K");
}

}  // namespace dictra_cli
