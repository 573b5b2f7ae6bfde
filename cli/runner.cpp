#include "runner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "entry_row.h"

namespace dictra_cli {

namespace {

using Clock = std::chrono::steady_clock;

// The retries of the submission this pool thread runs: told by the retry
// sink, taken by that submission's completion, which runs on the same
// thread right after it.
thread_local std::vector<OmbrelDictraRetry> t_retries;

// Counts the entries held (prepared or in flight) and those in flight, and
// makes takers wait for room; a stop ends every wait.
class Gate {
public:
    Gate(int jobs, const StopSignal& stop) : max_held_(jobs + 1), max_in_flight_(jobs), stop_(stop) {}

    bool take_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stop_.stopping() || held_ < max_held_; });
        if (stop_.stopping()) return false;
        ++held_;
        return true;
    }

    // For a held entry.
    bool take_in_flight() {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return stop_.stopping() || in_flight_ < max_in_flight_; });
        if (stop_.stopping()) return false;
        ++in_flight_;
        return true;
    }

    void release(bool in_flight) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --held_;
            if (in_flight) --in_flight_;
        }
        room_.notify_all();
    }

    // Until nothing is held.
    void wait_idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return held_ == 0; });
    }

    // After a stop: every wait sees it.
    void wake() {
        { std::lock_guard<std::mutex> lock(mutex_); }
        room_.notify_all();
    }

private:
    const int max_held_;
    const int max_in_flight_;
    const StopSignal& stop_;
    std::mutex mutex_;
    std::condition_variable room_;
    int held_ = 0;
    int in_flight_ = 0;
};

struct Run {
    Run(const RunSettings& s, RowSink& out, StopSignal& st, Tally& t)
        : settings(s), sink(out), stop(st), tally(t), gate(s.jobs, st) {}

    const RunSettings& settings;
    RowSink& sink;
    StopSignal& stop;
    Tally& tally;
    Gate gate;
    std::atomic<std::size_t> finished{0};
    std::mutex error_mutex;
    std::string write_error;

    void write_row(const Row& row) {
        std::string error;
        if (settings.format == OutputFormat::Txt && !row.ok) {
            sink.write_aside(failure_line(row));
        } else if (!sink.write(format_row(row, settings.format), error)) {
            {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (write_error.empty()) write_error = error;
            }
            stop.request_stop();
            return;
        }
        (row.ok ? tally.ok : tally.failed).fetch_add(1);
        finished.fetch_add(1);
    }

    // On the pool thread that ran the submission.
    void completed(const Entry& entry, const PreparedEntry& prepared, const OmbrelDictraOutcome& outcome) {
        std::vector<OmbrelDictraRetry> retries;
        retries.swap(t_retries);
        if (settings.note) {
            for (const auto& retry : retries) settings.note(retry_note(entry.text, retry, settings.tries));
        }
        // Cancelled by the stop: not finished, so no row (--resume sends it again).
        if (!(outcome.status == OmbrelDictraStatus::Cancelled && stop.stopping()))
            write_row(sent_row(entry, prepared, outcome, settings.entry.fields));
        gate.release(true);
    }
};

void submit(Run& run, OmbrelDictraPool& pool, const Entry& entry, PreparedEntry prepared) {
    const bool send_audio = prepared.send_audio;
    std::string audio = std::move(prepared.audio);
    const OmbrelDictraConfig config = prepared.config;
    Run* r = &run;
    const Entry* e = &entry;
    OmbrelDictraPool::Done done = [r, e, meta = std::move(prepared)](OmbrelDictraOutcome outcome) {
        r->completed(*e, meta, outcome);
    };
    if (send_audio) {
        pool.SubmitAudio(std::move(audio), config, std::move(done));
    } else {
        pool.Submit(entry.text, config, std::move(done));
    }
}

// One of the threads that plan and convert: takes entries in order until
// none is left or the run stops.
void prepare_and_submit(Run& run, OmbrelDictraPool& pool, const std::vector<Entry>& entries,
                        std::atomic<std::size_t>& next, RateLimiter& rate) {
    for (;;) {
        if (!run.gate.take_held()) return;
        const std::size_t index = next.fetch_add(1);
        if (index >= entries.size()) {
            run.gate.release(false);
            return;
        }
        const Entry& entry = entries[index];
        PreparedEntry prepared = prepare_entry(entry, run.settings.entry);
        if (prepared.refused) {
            run.write_row(*prepared.refused);
            run.gate.release(false);
            continue;
        }
        if (!run.gate.take_in_flight()) {
            run.gate.release(false);
            return;
        }
        if (!run.stop.sleep_until(rate.reserve(Clock::now()))) {
            run.gate.release(true);
            return;
        }
        submit(run, pool, entry, std::move(prepared));
        // A stop since the wait above may have cancelled the pool before
        // this submission was in it: cancel again.
        if (run.stop.stopping()) pool.CancelAll();
    }
}

}  // namespace

RunOutcome run_entries(const std::vector<Entry>& entries, const OmbrelDictraApi& prototype, const RunSettings& settings,
                       RateLimiter& rate, RowSink& sink, StopSignal& stop, Tally& tally) {
    RunOutcome result;
    if (entries.empty()) return result;
    OmbrelDictraApi client(prototype);
    if (settings.note) {
        client.SetRetrySink([](const OmbrelDictraRetry& retry) { t_retries.push_back(retry); });
    } else {
        client.SetRetrySink({});
    }
    Run run(settings, sink, stop, tally);
    {
        OmbrelDictraPool pool(client, settings.jobs);
        stop.set_on_stop([&run, &pool] {
            run.gate.wake();
            pool.CancelAll();
        });
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(settings.jobs), entries.size());
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads.emplace_back(prepare_and_submit, std::ref(run), std::ref(pool), std::cref(entries),
                                     std::ref(next), std::ref(rate));
            } catch (const std::system_error&) {
                break;  // fewer threads than asked for still finish the run
            }
        }
        if (threads.empty()) result.write_error = "cannot start a worker thread";
        for (auto& thread : threads) thread.join();
        run.gate.wait_idle();  // every completion has run
        stop.set_on_stop({});
    }
    result.not_done = entries.size() - run.finished.load();
    if (result.write_error.empty()) result.write_error = run.write_error;
    return result;
}

}  // namespace dictra_cli
