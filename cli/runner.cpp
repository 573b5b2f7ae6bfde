#include "runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "entry_row.h"
#include "ombrel_dictra/piece_stream.h"
#include "ombrel_dictra/transcript.h"
#include "ombrel_dictra/wav_form.h"

namespace dictra_cli {

namespace {

using Clock = std::chrono::steady_clock;

long long micros_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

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

    // One more piece of a held recording: held (and later released) like an
    // entry of its own, beyond the bound on entries, since its recording
    // already holds a place and its audio is bounded by take_audio.
    void hold_piece() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++held_;
    }

    // Room taken by take_audio that no piece came to use.
    void give_back_audio() {
        std::lock_guard<std::mutex> lock(mutex_);
        --audio_;
        audio_room_.notify_one();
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

}  // namespace

// A recording sent in pieces: its pieces' outcomes as they come, and its
// row once every piece is in and the recording has been read to its end.
struct SplitRecording {
    SplitRecording(const Entry& e, const PreparedEntry& prepared, const AnswerFields& fields)
        : entry(e), stitcher(ombrel_dictra::audio::AnswerFields{fields.text_pointer, fields.error_pointer}) {
        row.path = entry.text;
        row.engine = prepared.config.EngSerViceType;
        row.format = prepared.config.VoiceFormat;
        row.source = prepared.source;
        row.split = true;
        prepare_us = prepared.prepare_us;
    }

    const Entry& entry;
    std::mutex mutex;
    ombrel_dictra::audio::Stitcher stitcher;
    Row row;
    long long prepare_us = 0;
    Clock::time_point began = Clock::now();
    std::string failure;     // the reading stopped on this error (the pieces before it stand)
    bool read_all = false;   // the whole recording was read (or failed): the count of pieces is known
    bool abandoned = false;  // a stop ended it before all its pieces were in: no row
    bool written = false;

    // Under the lock: the row, once it is due and not yet written.
    std::optional<Row> due_row() {
        if (written || abandoned || !read_all || !stitcher.complete()) return std::nullopt;
        written = true;
        ombrel_dictra::audio::Transcript t = stitcher.result();
        Row out = row;
        out.ok = t.ok && failure.empty();
        out.http_status = out.ok ? 200 : 0;
        out.text = std::move(t.text);
        out.attempts = t.attempts;
        out.error = failure.empty() ? std::move(t.error) : t.error.empty() ? failure : failure + "; " + t.error;
        out.segments = std::move(t.segments);
        out.ms = (prepare_us + micros_since(began)) / 1000;
        return out;
    }
};

namespace {

struct Run {
    Run(const std::vector<Entry>& e, const RunSettings& s, RowSink& out, StopSignal& st, Tally& t, RateLimiter& r)
        : entries(e), settings(s), sink(out), stop(st), tally(t), rate(r), dispatch(s.jobs, st) {}

    const std::vector<Entry>& entries;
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
    // --format txt: rows written in the entries' order; those that end
    // before an earlier one wait here (a line each) until it has.
    std::mutex order_mutex;
    std::map<std::size_t, std::string> waiting_lines;
    std::size_t next_line = 0;
    std::vector<bool> line_done;

    void write_row(const Entry& entry, const Row& row) {
        std::string error;
        bool ok = row.ok;
        if (settings.deliver) {
            // A file per recording: one that cannot be written fails that
            // recording only.
            if (!settings.deliver(entry, row, error)) {
                Row failed = row;
                failed.ok = false;
                failed.error = row.ok ? "OutputError: " + error : row.error;
                sink.write_aside(failure_line(failed));
                ok = false;
            }
        } else if (settings.format == OutputFormat::Txt) {
            if (!row.ok) sink.write_aside(failure_line(row));
            if (!write_in_order(static_cast<std::size_t>(&entry - entries.data()), format_row(row, settings.format),
                                error))
                return output_failed(error);
        } else if (!sink.write(format_row(row, settings.format), error)) {
            return output_failed(error);
        }
        (ok ? tally.ok : tally.failed).fetch_add(1);
        finished.fetch_add(1);
    }

    void output_failed(const std::string& error) {
        {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (write_error.empty()) write_error = error;
        }
        stop.request_stop();
    }

    // Writes the line of entry `index` once every earlier entry's line is
    // out (a failed entry's is empty); false when the output failed.
    bool write_in_order(std::size_t index, std::string line, std::string& error) {
        std::lock_guard<std::mutex> lock(order_mutex);
        if (line_done.empty()) line_done.assign(entries.size(), false);
        waiting_lines[index] = std::move(line);
        line_done[index] = true;
        return flush_lines(false, error);
    }

    // Under order_mutex: the lines now due; at the end (all) also those
    // after entries that never got a row.
    bool flush_lines(bool all, std::string& error) {
        while (next_line < line_done.size() && (line_done[next_line] || all)) {
            const auto it = waiting_lines.find(next_line);
            if (it != waiting_lines.end()) {
                if (!it->second.empty() && !sink.write(it->second, error)) return false;
                waiting_lines.erase(it);
            }
            ++next_line;
        }
        return true;
    }

    void flush_remaining_lines() {
        std::string error;
        std::lock_guard<std::mutex> lock(order_mutex);
        if (!flush_lines(true, error)) {
            std::lock_guard<std::mutex> error_lock(error_mutex);
            if (write_error.empty()) write_error = error;
        }
    }

    // On the pool thread that ran the submission (or, for one cancelled
    // while it waited, on the thread that cancelled it).
    void completed(const Entry& entry, const PreparedEntry& prepared, const OmbrelDictraOutcome& outcome) {
        std::vector<OmbrelDictraRetry> retries;
        retries.swap(t_retries);
        const bool cancelled = outcome.status == OmbrelDictraStatus::Cancelled && stop.cancelling();
        if (settings.note) {
            const std::string what =
                prepared.piece ? entry.text + " at " + ombrel_dictra::audio::clock_time(prepared.piece->start_ms)
                               : entry.text;
            for (const auto& retry : retries) settings.note(retry_note(what, retry, settings.tries));
        }
        if (prepared.piece) {
            piece_completed(*prepared.piece, outcome, cancelled);
        } else if (!cancelled) {
            // Cancelled by the stop: not finished, so no row (--resume sends it again).
            write_row(entry, sent_row(entry, prepared, outcome, settings.entry.fields));
        }
        dispatch.release(true, prepared.send_audio);
        dispatch.run(*this, rate);
    }

    void piece_completed(const PieceOf& piece, const OmbrelDictraOutcome& outcome, bool cancelled) {
        if (settings.pieces && !cancelled) {
            ombrel_dictra::audio::AnswerReading reading = ombrel_dictra::audio::read_outcome(
                outcome, {settings.entry.fields.text_pointer, settings.entry.fields.error_pointer});
            if (reading.ok) {
                ombrel_dictra::audio::Segment done;
                done.start_ms = piece.start_ms;
                done.end_ms = piece.end_ms;
                done.forced = piece.forced;
                done.text = std::move(reading.text);
                done.attempts = outcome.attempts;
                settings.pieces->add(piece.recording->entry.text, done);
            }
        }
        std::optional<Row> row;
        {
            SplitRecording& r = *piece.recording;
            std::lock_guard<std::mutex> lock(r.mutex);
            if (cancelled) r.abandoned = true;
            r.stitcher.add(piece.index, piece.start_ms, piece.end_ms, piece.forced, outcome);
            row = r.due_row();
        }
        if (row) write_row(piece.recording->entry, *row);
    }

    // The recording's reading ended: after `pieces` pieces, at its end or on
    // `failure`, or cut short by a stop.
    void recording_read(SplitRecording& r, std::size_t pieces, long long audio_ms, std::string failure, bool stopped) {
        std::optional<Row> row;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.read_all = true;
            r.failure = std::move(failure);
            r.row.audio_ms = audio_ms;
            if (stopped) r.abandoned = true;
            r.stitcher.set_piece_count(pieces);
            row = r.due_row();
        }
        if (row) write_row(r.entry, *row);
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

// A recording sent in pieces: each piece, as soon as the splitter closes it,
// takes a place for its audio (waiting while jobs + 1 are held), becomes a
// WAV and joins the ready entries, so that the first piece is sent while the
// rest of the file is still being decoded and memory stays flat whatever
// its length. Runs on the preparer thread that took the entry.
void send_in_pieces(Run& run, const Entry& entry, const PreparedEntry& prepared) {
    auto recording = std::make_shared<SplitRecording>(entry, prepared, run.settings.entry.fields);
    ombrel_dictra::audio::PieceStream stream;
    ombrel_dictra::audio::AudioError error;
    if (!stream.open(entry.text, prepared.rate, run.settings.split, error)) {
        run.recording_read(*recording, 0, 0, error.kind + ": " + error.message, false);
        return;
    }
    // Pieces an earlier run had answered (--resume) are not sent again.
    const auto answered = run.settings.pieces
                              ? run.settings.pieces->known(entry.text)
                              : std::map<std::pair<long long, long long>, ombrel_dictra::audio::Segment>{};
    std::size_t index = 0;
    bool stopped = false;
    std::string failure;
    ombrel_dictra::audio::Piece piece;
    for (;;) {
        if (!run.dispatch.take_audio()) {
            stopped = true;
            break;
        }
        if (!stream.next(piece, error)) {
            run.dispatch.give_back_audio();
            if (!error.kind.empty())
                failure = error.kind + ": after " + ombrel_dictra::audio::clock_time(stream.decoded_ms()) + ": " +
                          error.message;
            break;
        }
        if (const auto it = answered.find({piece.start_ms, piece.end_ms}); it != answered.end()) {
            run.dispatch.give_back_audio();
            std::lock_guard<std::mutex> lock(recording->mutex);
            recording->stitcher.add(index++, it->second);
            continue;
        }
        PreparedEntry part;
        part.config = prepared.config;
        part.send_audio = true;
        part.audio = ombrel_dictra::audio::mono_pcm16_wav(stream.rate(), piece.samples.data(), piece.samples.size());
        part.piece = PieceOf{recording, index++, piece.start_ms, piece.end_ms, piece.forced};
        run.dispatch.hold_piece();
        run.dispatch.push_ready(entry, std::move(part));
        run.dispatch.run(run, run.rate);
    }
    run.recording_read(*recording, index, stream.decoded_ms(), std::move(failure), stopped);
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
            run.write_row(entry, *prepared->refused);
            run.dispatch.release(false, audio);
            continue;
        }
        if (prepared->split) {
            send_in_pieces(run, entry, *prepared);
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
    Run run(entries, settings, sink, stop, tally, rate);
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
        if (settings.format == OutputFormat::Txt) run.flush_remaining_lines();
        stop.set_on_stop({});
        stop.set_on_cancel({});
    }
    result.not_done = entries.size() - run.finished.load();
    if (result.write_error.empty()) result.write_error = run.write_error;
    return result;
}

}  // namespace dictra_cli
