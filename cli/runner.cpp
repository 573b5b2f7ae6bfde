#include "runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

struct Run;
void submit(Run& run, const Entry& entry, PreparedEntry prepared);

// Where prepared entries wait, in the order they became ready, for one of
// the pool's connections. The completion that frees a connection submits
// the next one itself, so that its pool thread takes it at once, with no
// other thread to wake.
//
// Bounds: entries held (planned, ready or in flight) at most 4 x jobs + 4;
// converted recordings held (converting, ready or in flight) at most
// jobs + 1, so that memory stays near jobs x a converted recording; in
// flight at most jobs, so that the pool never queues and a submission
// starts when it is made (which --rate relies on).
//
// Preparers that find no room sleep. One is woken when a batch of room has
// been made and none is at work, so that plain files are planned a batch at
// a time by one thread; one more each time a connection takes the last
// ready entry (conversions slower than the uploads), up to all of them.
class Dispatch {
public:
    Dispatch(int jobs, StopSignal& stop)
        : max_held_(4 * jobs + 4), refill_(2 * jobs + 2), max_audio_(jobs + 1), max_in_flight_(jobs), stop_(stop) {}

    // A preparer starts, or ends (after its last take_held).
    void preparer(bool starts) {
        std::lock_guard<std::mutex> lock(mutex_);
        active_ += starts ? 1 : -1;
    }

    // Room to plan one more entry; false on a stop.
    bool take_held() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!stop_.stopping() && held_ >= max_held_) {
            --active_;
            ++sleeping_;
            room_.wait(lock, [this] { return stop_.stopping() || held_ < max_held_; });
            --sleeping_;
            ++active_;
        }
        if (stop_.stopping()) return false;
        ++held_;
        return true;
    }

    // Room for one more converted recording, for a held entry; false on a stop.
    bool take_audio() {
        std::unique_lock<std::mutex> lock(mutex_);
        audio_room_.wait(lock, [this] { return stop_.stopping() || audio_ < max_audio_; });
        if (stop_.stopping()) return false;
        ++audio_;
        return true;
    }

    // A held entry goes: its submission ended, or it is not sent after all.
    void release(bool in_flight, bool audio) {
        std::lock_guard<std::mutex> lock(mutex_);
        --held_;
        if (in_flight) --in_flight_;
        if (audio) {
            --audio_;
            audio_room_.notify_one();
        }
        if (held_ == 0) idle_.notify_all();
        wake_a_preparer();
    }

    void push_ready(const Entry& entry, PreparedEntry prepared) {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back(Ready{&entry, std::move(prepared)});
    }

    // Submits ready entries while connections are free, on the calling
    // thread, each start paced by `rate`; after a stop they are dropped.
    void run(Run& run, RateLimiter& rate) {
        for (;;) {
            Ready next;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (ready_.empty() || in_flight_ >= max_in_flight_) return;
                next = std::move(ready_.front());
                ready_.pop_front();
                ++in_flight_;
                wake_a_preparer();
            }
            if (stop_.stopping() || !sleep_for_rate(rate)) {
                release(true, next.prepared.send_audio);
                continue;
            }
            submit(run, *next.entry, std::move(next.prepared));
        }
    }

    int in_flight() {
        std::lock_guard<std::mutex> lock(mutex_);
        return in_flight_;
    }

    // Until nothing is held.
    void wait_idle() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return held_ == 0; });
    }

    // After a stop: every wait sees it.
    void wake() {
        std::lock_guard<std::mutex> lock(mutex_);
        room_.notify_all();
        audio_room_.notify_all();
    }

private:
    struct Ready {
        const Entry* entry = nullptr;
        PreparedEntry prepared;
    };

    // Under the lock.
    void wake_a_preparer() {
        if (sleeping_ == 0 || held_ >= max_held_) return;
        if ((active_ == 0 && held_ <= max_held_ - refill_) || ready_.empty()) room_.notify_one();
    }

    bool sleep_for_rate(RateLimiter& rate) {
        const Clock::time_point now = Clock::now();
        const Clock::time_point start = rate.reserve(now);
        return start <= now || stop_.sleep_until(start);
    }

    const int max_held_;
    const int refill_;
    const int max_audio_;
    const int max_in_flight_;
    StopSignal& stop_;
    std::mutex mutex_;
    std::condition_variable room_;
    std::condition_variable audio_room_;
    std::condition_variable idle_;
    std::deque<Ready> ready_;
    int held_ = 0;
    int audio_ = 0;
    int in_flight_ = 0;
    int sleeping_ = 0;
    int active_ = 0;  // preparers started and not sleeping
};

struct Run {
    Run(const RunSettings& s, RowSink& out, StopSignal& st, Tally& t, RateLimiter& r)
        : settings(s), sink(out), stop(st), tally(t), rate(r), dispatch(s.jobs, st) {}

    const RunSettings& settings;
    RowSink& sink;
    StopSignal& stop;
    Tally& tally;
    RateLimiter& rate;
    Dispatch dispatch;
    OmbrelDictraPool* pool = nullptr;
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

    // On the pool thread that ran the submission (or, for one cancelled
    // while it waited, on the thread that cancelled it).
    void completed(const Entry& entry, const PreparedEntry& prepared, const OmbrelDictraOutcome& outcome) {
        std::vector<OmbrelDictraRetry> retries;
        retries.swap(t_retries);
        if (settings.note) {
            for (const auto& retry : retries) settings.note(retry_note(entry.text, retry, settings.tries));
        }
        // Cancelled by the stop: not finished, so no row (--resume sends it again).
        if (!(outcome.status == OmbrelDictraStatus::Cancelled && stop.cancelling()))
            write_row(sent_row(entry, prepared, outcome, settings.entry.fields));
        dispatch.release(true, prepared.send_audio);
        dispatch.run(*this, rate);
    }
};

void submit(Run& run, const Entry& entry, PreparedEntry prepared) {
    const bool send_audio = prepared.send_audio;
    std::string audio = std::move(prepared.audio);
    const OmbrelDictraConfig config = prepared.config;
    Run* r = &run;
    const Entry* e = &entry;
    OmbrelDictraPool::Done done = [r, e, meta = std::move(prepared)](OmbrelDictraOutcome outcome) {
        r->completed(*e, meta, outcome);
    };
    if (send_audio) {
        run.pool->SubmitAudio(std::move(audio), config, std::move(done));
    } else {
        run.pool->Submit(entry.text, config, std::move(done));
    }
    // A cancel since the dispatch looked may have reached the pool before
    // this submission was in it: cancel again.
    if (run.stop.cancelling()) run.pool->CancelAll();
}

// One of the threads that plan and convert: takes entries in order until
// none is left or the run stops.
void prepare_until_done(Run& run, const std::vector<Entry>& entries, std::atomic<std::size_t>& next) {
    for (;;) {
        if (!run.dispatch.take_held()) return;
        const std::size_t index = next.fetch_add(1);
        if (index >= entries.size()) {
            run.dispatch.release(false, false);
            return;
        }
        const Entry& entry = entries[index];
        bool audio = false;
        std::optional<PreparedEntry> prepared =
            prepare_entry(entry, run.settings.entry, [&] { return audio = run.dispatch.take_audio(); });
        if (!prepared) {  // stopped before its conversion
            run.dispatch.release(false, false);
            return;
        }
        if (prepared->refused) {
            run.write_row(*prepared->refused);
            run.dispatch.release(false, audio);
            continue;
        }
        run.dispatch.push_ready(entry, std::move(*prepared));
        run.dispatch.run(run, run.rate);
    }
}

void prepare_entries(Run& run, const std::vector<Entry>& entries, std::atomic<std::size_t>& next) {
    run.dispatch.preparer(true);
    prepare_until_done(run, entries, next);
    run.dispatch.preparer(false);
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
    Run run(settings, sink, stop, tally, rate);
    {
        OmbrelDictraPool pool(client, settings.jobs);
        run.pool = &pool;
        // A signal starts nothing more and lets what is in flight finish
        // with its rows (a second one ends the process); a stop from inside
        // cancels it too.
        stop.set_on_stop([&run, &settings] {
            run.dispatch.wake();
            if (settings.finishing) settings.finishing(static_cast<std::size_t>(run.dispatch.in_flight()));
        });
        stop.set_on_cancel([&pool] { pool.CancelAll(); });
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> threads;
        const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(settings.jobs), entries.size());
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads.emplace_back(prepare_entries, std::ref(run), std::cref(entries), std::ref(next));
            } catch (const std::system_error&) {
                break;  // fewer threads than asked for still finish the run
            }
        }
        if (threads.empty()) result.write_error = "cannot start a thread to plan the entries";
        for (auto& thread : threads) thread.join();
        // What is still ready goes with the completions to come, or now
        // (dropped after a stop).
        run.dispatch.run(run, rate);
        run.dispatch.wait_idle();  // every completion has run
        stop.set_on_stop({});
        stop.set_on_cancel({});
    }
    result.not_done = entries.size() - run.finished.load();
    if (result.write_error.empty()) result.write_error = run.write_error;
    return result;
}

}  // namespace dictra_cli
