// dictra: transcribes many recordings in parallel, one row per recording,
// resumable. See `dictra transcribe --help`.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <unordered_set>

#include "OmbrelDictraApi.h"
#include "audio_file.h"
#include "cli_options.h"
#include "entries.h"
#include "ombrel_dictra/piece_stream.h"
#include "ombrel_dictra/transcript.h"
#include "output_file.h"
#include "piece_log.h"
#include "progress.h"
#include "rate_limiter.h"
#include "runner.h"
#include "send_plan.h"
#include "stop_signal.h"
#include "subtitle_files.h"

namespace {

using namespace dictra_cli;

constexpr int kAllOk = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;
constexpr int kReaderGone = 141;  // 128 + SIGPIPE, as tools killed by it report

// --retries' back-off: before retry k (1 for the first), a pause drawn
// between 0 and min(30 s, 0.5 s * 2^(k-1)), by the library's retry policy.
constexpr std::chrono::milliseconds kFirstPause{500};
constexpr std::chrono::milliseconds kLongestPause{30000};

std::string from_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int refuse(const std::string& message) {
    std::cerr << "dictra: " << message << "\n";
    return kUsage;
}

// The client the pool copies: credentials checked, service, limits and
// retry policy set, silent. Returns why it cannot be used, or "" when it can.
std::string configure(OmbrelDictraApi& client, const Options& options, const std::string& id, const std::string& key) {
    client.SetMessageSink({});
    if (id.empty()) return "OMBREL_SECRET_ID is not set";
    if (key.empty()) return "OMBREL_SECRET_KEY is not set";
    if (!client.SetOmbrelConfig(id, key, "16k", "1", "wav")) return "the client refused the credentials";
    const std::string host = options.host.empty() ? from_env("OMBREL_DICTRA_HOST") : options.host;
    if (!host.empty() && !client.SetServiceHost(host))
        return "the service host \"" + host + "\" must be a host name with an optional :port";
    const std::string ca = options.ca_bundle.empty() ? from_env("OMBREL_CA_BUNDLE") : options.ca_bundle;
    if (!ca.empty() && !client.SetCaBundle(ca)) return "the CA bundle \"" + ca + "\" is not a readable regular file";
    if (options.timeout != 0 && !client.SetTimeout(options.timeout)) return "the time limit must be 1 to 3600 seconds";
    if (!client.SetRetryPolicy(options.retries + 1, kFirstPause, kLongestPause)) return "--retries must be 0 to 99";
    return "";
}

PlanOptions plan_options_of(const Options& options) {
    PlanOptions plan{options.engine, options.voice_format, options.convert};
    plan.split = options.split;
    plan.max_piece_ms = static_cast<long long>(options.max_piece_seconds * 1000);
    return plan;
}

ombrel_dictra::audio::SplitSettings split_settings_of(const Options& options) {
    ombrel_dictra::audio::SplitSettings split;
    split.mode =
        options.split == "pauses" ? ombrel_dictra::audio::SplitMode::Pauses : ombrel_dictra::audio::SplitMode::Auto;
    split.max_piece_seconds = options.max_piece_seconds;
    split.min_pause_seconds = options.min_pause_seconds;
    return split;
}

bool subtitles(const Options& options) {
    return options.format == OutputFormat::Srt || options.format == OutputFormat::Vtt;
}

SubtitleTarget subtitle_target_of(const Options& options) {
    SubtitleTarget target;
    target.format = options.format == OutputFormat::Srt ? ombrel_dictra::audio::SubtitleFormat::Srt
                                                        : ombrel_dictra::audio::SubtitleFormat::WebVtt;
    target.cues.max_line_chars = options.max_line_chars;
    target.file = options.output;
    target.dir = options.output_dir;
    target.force = options.force;
    return target;
}

// The rows of the output file that --resume reads, and the paths of its ok
// ones added to done.
bool load_prior(const Options& options, std::vector<PriorRow>& prior, std::unordered_set<std::string>& done,
                std::string& error) {
    if (!load_prior_rows(options.output, options.format, prior, error)) return false;
    for (const auto& row : prior) {
        if (row.ok) done.insert(row.path);
    }
    return true;
}

// Opens the output; returns why it cannot, or "". With --resume, the ok
// rows already there are kept and their paths added to `done`; failed rows
// of entries tried again now are dropped (their new rows replace them);
// rows of other paths stay.
std::string open_output(const Options& options, const std::vector<Entry>& entries, RowSink& sink,
                        std::unordered_set<std::string>& done) {
    std::string error;
    if (options.output.empty()) {
        if (const std::string header = header_of(options.format); !header.empty()) sink.write(header, error);
        return error;
    }
    if (!options.resume) {
        if (!options.force && !is_special_file(options.output) && has_content(options.output))
            return options.output +
                   " exists and is not empty: give --resume to keep its rows and go on, or --force "
                   "to replace it";
        sink.open_new(options.output, options.format, error);
        return error;
    }
    std::vector<PriorRow> prior;
    if (!load_prior(options, prior, done, error)) return error + "; it is left as it is";
    std::unordered_set<std::string> now;
    for (const auto& entry : entries) {
        if (!done.count(entry.text)) now.insert(entry.text);
    }
    std::vector<std::string> kept;
    std::unordered_set<std::string> kept_ok;
    for (auto& row : prior) {
        if (row.ok ? kept_ok.insert(row.path).second : !now.count(row.path)) kept.push_back(std::move(row.text));
    }
    sink.open_resumed(options.output, options.format, kept, error);
    return error;
}

// The ok entries of the output that --resume would skip, read only (for --dry-run).
std::string prior_done(const Options& options, std::unordered_set<std::string>& done) {
    if (!options.resume) return "";
    std::vector<PriorRow> prior;
    std::string error;
    return load_prior(options, prior, done, error) ? "" : error;
}

// How many pieces a recording sent in pieces is cut into: the whole file
// decoded and split, as the run would (nothing is sent); -1 with the
// failure when it cannot be read to its end.
long long count_pieces(const Entry& entry, const SendPlan& plan, const Options& options, Refusal& refusal,
                       long long& audio_ms) {
    ombrel_dictra::audio::PieceStream stream;
    ombrel_dictra::audio::AudioError error;
    if (!stream.open(entry.text, plan.rate, split_settings_of(options), error)) {
        refusal = {error.kind, error.message};
        return -1;
    }
    long long pieces = 0;
    ombrel_dictra::audio::Piece piece;
    while (stream.next(piece, error)) ++pieces;
    audio_ms = stream.decoded_ms();
    if (!error.kind.empty()) {
        refusal = {error.kind, error.message};
        return -1;
    }
    return pieces;
}

// One line per entry: PATH, engine, format, what it is sent as, its length,
// the pieces it goes in, shard; a failure in place of engine and format.
// Returns the exit status.
int dry_run(const std::vector<Entry>& todo, const Options& options, RowSink& sink) {
    const PlanOptions plan_options = plan_options_of(options);
    const std::string shard = std::to_string(options.shard.index) + "/" + std::to_string(options.shard.count);
    bool any_failed = false;
    for (const auto& entry : todo) {
        SendPlan plan;
        Refusal refusal;
        std::string line = entry.text + '\t';
        bool planned = plan_entry(entry, plan_options, plan, refusal);
        long long pieces = 1;
        long long audio_ms = plan.audio_ms;
        if (planned && plan.split) {
            pieces = count_pieces(entry, plan, options, refusal, audio_ms);
            planned = pieces >= 0;
        }
        if (planned) {
            line += plan.settings.engine + '\t' + plan.settings.format + '\t' +
                    (entry.is_url   ? std::string("as is, by URL")
                     : plan.split   ? plan.source
                     : plan.convert ? "converted from " + plan.source
                                    : std::string("as is")) +
                    '\t' +
                    (entry.is_url || audio_ms <= 0 ? std::string("-") : ombrel_dictra::audio::clock_time(audio_ms)) +
                    '\t' +
                    (entry.is_url ? std::string("-") : std::to_string(pieces) + (pieces == 1 ? " piece" : " pieces"));
        } else {
            any_failed = true;
            line += "-\t-\tfails: " + refusal.kind + ": " + refusal.message + "\t-\t-";
        }
        std::string error;
        if (!sink.write(line + '\t' + shard + '\n', error)) return refuse(error);
    }
    return any_failed ? kSomeFailed : kAllOk;
}

// Why a run that could not write its output stopped, what it left and how
// to finish it: --resume when the rows go to a regular file, which the
// entries without a row are then sent from.
std::string stopped_because(const RunOutcome& outcome, const Options& options) {
    std::string text = outcome.write_error + "; " + std::to_string(outcome.not_done) + " entries not done";
    if (outcome.not_done == 0) return text;
    if (options.output.empty() || is_special_file(options.output)) return text + " (they have no row; send them again)";
    return text + " (free space for " + options.output + ", then --resume finishes them)";
}

int run(int argc, char** argv) {
    Options options;
    if (const int status = parse_options(argc, argv, options); status >= 0) return status;

    // Rows go out through write(2); a reader that went away is EPIPE, which
    // ends the run quietly with 141, in-flight work abandoned.
    std::signal(SIGPIPE, SIG_IGN);

    if (options.shard_text == "auto") {
        std::string why;
        if (!shard_from_environment([](const char* name) { return from_env(name); }, options.shard, why))
            return refuse(why);
    }

    OmbrelDictraApi prototype;
    if (!options.dry_run) {
        if (const std::string why =
                configure(prototype, options, from_env("OMBREL_SECRET_ID"), from_env("OMBREL_SECRET_KEY"));
            !why.empty())
            return refuse(why);
    }

    WalkReport walked;
    std::vector<Entry> entries;
    for (auto& entry : collect_entries(options.paths, std::cin, &walked)) {
        if (in_shard(entry, options.shard)) entries.push_back(std::move(entry));
    }
    RowSink sink;
    sink.set_reader_gone([] { ::_exit(kReaderGone); });
    if (options.verbose) {
        for (const auto& note : walked.notes) std::cerr << "dictra: passed over " << note << "\n";
    }

    if (subtitles(options) && entries.size() > 1 && options.output_dir.empty()) {
        return refuse(options.output.empty()
                          ? "--format srt and vtt write a file per recording: give --output-dir DIR (or -o FILE "
                            "for one recording)"
                          : "-o names the subtitle file of one recording, and " + std::to_string(entries.size()) +
                                " were given: give --output-dir DIR");
    }
    if (entries.empty()) {
        std::cerr << "dictra: nothing to send among what was given"
                  << (walked.total() > 0 ? "; passed over " + walked.summary() + " (-v lists them)" : std::string())
                  << "\n";
        return kSomeFailed;
    }

    std::unordered_set<std::string> done;
    ombrel_dictra::files::UniqueFd lock;
    const SubtitleTarget subtitle_target = subtitle_target_of(options);
    if (subtitles(options)) {
        // Subtitle files already there are done, unless --force replaces them.
        for (const auto& entry : entries) {
            const std::string path = subtitle_path(subtitle_target, entry);
            if (!options.force && !path.empty() && has_content(path)) done.insert(entry.text);
        }
    } else if (options.dry_run) {
        if (const std::string why = prior_done(options, done); !why.empty()) return refuse(why);
    } else {
        std::string why;
        // A device or a FIFO (-o /dev/null) is written as it is: no lock
        // file beside it, and never replaced by --resume's rename.
        const bool special_output = !options.output.empty() && is_special_file(options.output);
        if (special_output && options.resume)
            return refuse("--resume needs -o to name a regular file; " + options.output + " is not one");
        if (!options.output.empty() && !special_output && !lock_output(options.output, lock, why)) return refuse(why);
        if (why = open_output(options, entries, sink, done); !why.empty()) return refuse(why);
    }
    std::vector<Entry> todo;
    for (auto& entry : entries) {
        if (!done.count(entry.text)) todo.push_back(std::move(entry));
    }
    const std::size_t skipped = entries.size() - todo.size();
    if (options.dry_run) {
        const int status = dry_run(todo, options, sink);
        if (!options.quiet && walked.total() > 0) std::cerr << "dictra: passed over " << walked.summary() << "\n";
        return status;
    }

    StopSignal stop;
    if (!stop.install()) return refuse("cannot set up the signal handling");
    RunSettings settings;
    settings.jobs = options.jobs;
    settings.tries = options.retries + 1;
    settings.format = options.format;
    settings.entry.plan = plan_options_of(options);
    settings.split = split_settings_of(options);
    settings.entry.fields = AnswerFields{options.text_field, options.error_field};
    settings.entry.secret_id = from_env("OMBREL_SECRET_ID");
    settings.entry.secret_key = from_env("OMBREL_SECRET_KEY");
    if (options.verbose)
        settings.note = [&sink](const std::string& note) { sink.write_aside("dictra: " + note + "\n"); };
    if (subtitles(options)) {
        settings.deliver = [&sink, &subtitle_target](const Entry& entry, const Row& row, std::string& error) {
            if (!row.ok) return false;
            const std::string text = subtitle_text(subtitle_target, row);
            const std::string path = subtitle_path(subtitle_target, entry);
            return path.empty() ? sink.write(text, error) : write_subtitle_file(subtitle_target, path, text, error);
        };
    }
    settings.finishing = [&sink](std::size_t in_flight) {
        if (in_flight > 0)
            sink.write_aside("dictra: finishing " + std::to_string(in_flight) +
                             " in flight; Ctrl-C again to cancel them\n");
    };
    // The pieces of long recordings are kept beside a regular output file
    // as they end, so that --resume sends only those without an answer.
    PieceLog pieces;
    const bool keep_pieces = !options.output.empty() && !subtitles(options) && !is_special_file(options.output);
    if (keep_pieces) {
        std::string why;
        if (!pieces.open(options.output, options.resume, why)) return refuse(why);
        settings.pieces = &pieces;
    }
    RateLimiter rate(options.rate);
    Tally tally;

    const auto began = std::chrono::steady_clock::now();
    const bool show_progress = options.progress || (!options.no_progress && ::isatty(2));
    std::optional<ProgressDisplay> progress;
    if (show_progress) {
        progress.emplace(tally, todo.size(), stop, sink.lock());
        // Rows on the same terminal: each on a line of its own, the
        // progress line redrawn below them.
        if (options.output.empty() && ::isatty(1) && ::isatty(2)) sink.set_before_write(&ProgressDisplay::clear_line);
    }
    const RunOutcome outcome = run_entries(todo, prototype, settings, rate, sink, stop, tally);
    if (progress) progress->finish();
    if (keep_pieces && outcome.not_done == 0 && outcome.write_error.empty()) pieces.remove();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    if (!outcome.write_error.empty()) {
        std::cerr << "dictra: the run stopped: " << stopped_because(outcome, options) << "\n";
    } else if (stop.interrupted() && outcome.not_done > 0) {
        std::cerr << "dictra: interrupted; " << outcome.not_done << " entries not done (--resume goes on)\n";
    }
    if (!options.quiet) {
        std::string line =
            summary_line(entries.size(), tally.ok.load(), tally.failed.load(), skipped, outcome.not_done, seconds);
        if (walked.total() > 0) line += "; passed over " + walked.summary() + " (-v lists them)";
        std::cerr << line << std::endl;
    }

    if (stop.interrupted()) return kInterrupted;
    if (!outcome.write_error.empty() || tally.failed.load() > 0 || outcome.not_done > 0) return kSomeFailed;
    return kAllOk;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "dictra: " << e.what() << "\n";
    } catch (...) {
        std::cerr << "dictra: unexpected failure\n";
    }
    return kSomeFailed;
}
