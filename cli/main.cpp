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
#include "cli_options.h"
#include "entries.h"
#include "output_file.h"
#include "progress.h"
#include "retry.h"
#include "runner.h"
#include "stop_signal.h"
#include "submit_entry.h"

namespace {

using namespace dictra_cli;

constexpr int kAllOk = 0;
constexpr int kSomeFailed = 1;
constexpr int kUsage = 2;
constexpr int kInterrupted = 130;

std::string from_env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

int refuse(const std::string& message) {
    std::cerr << "dictra: " << message << "\n";
    return kUsage;
}

// The client every worker copies: credentials checked, service and limits
// set, silent. Returns why it cannot be used, or "" when it can.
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
    return "";
}

// Opens the output; returns why it cannot, or "". With --resume, the ok
// rows already there are kept and their paths added to `done`; failed rows
// of entries tried again now are dropped (their new rows replace them);
// rows of other paths stay.
std::string open_output(const Options& options, const std::vector<Entry>& entries, RowSink& sink,
                        std::unordered_set<std::string>& done) {
    std::string error;
    if (options.output.empty()) {
        if (options.format == OutputFormat::Csv) sink.write(csv_header(), error);
        return error;
    }
    if (!options.resume) {
        sink.open_new(options.output, options.format, error);
        return error;
    }
    std::vector<PriorRow> prior;
    if (!load_prior_rows(options.output, options.format, prior, error)) return error;
    for (const auto& row : prior) {
        if (row.ok) done.insert(row.path);
    }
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

int run(int argc, char** argv) {
    Options options;
    if (const int status = parse_options(argc, argv, options); status >= 0) return status;

    // Rows go out through write(2); a reader that went away is a failed
    // write, not a silent death.
    std::signal(SIGPIPE, SIG_IGN);

    OmbrelDictraApi prototype;
    if (const std::string why =
            configure(prototype, options, from_env("OMBREL_SECRET_ID"), from_env("OMBREL_SECRET_KEY"));
        !why.empty())
        return refuse(why);

    std::vector<Entry> entries;
    for (auto& entry : collect_entries(options.paths, std::cin)) {
        if (in_shard(entry, options.shard)) entries.push_back(std::move(entry));
    }
    RowSink sink;
    std::unordered_set<std::string> done;
    if (const std::string why = open_output(options, entries, sink, done); !why.empty()) return refuse(why);
    std::vector<Entry> todo;
    for (auto& entry : entries) {
        if (!done.count(entry.text)) todo.push_back(std::move(entry));
    }
    const std::size_t skipped = entries.size() - todo.size();

    StopSignal stop;
    if (!stop.install()) return refuse("cannot set up the signal handling");
    SubmitPolicy policy;
    policy.engine = options.engine;
    policy.voice_format = options.voice_format;
    policy.secret_id = from_env("OMBREL_SECRET_ID");
    policy.secret_key = from_env("OMBREL_SECRET_KEY");
    policy.retries = options.retries;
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
    const RunOutcome outcome =
        run_entries(todo, prototype, options.jobs, policy, rate, sink, options.format, stop, tally);
    if (progress) progress->finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

    if (!outcome.write_error.empty()) std::cerr << "dictra: " << outcome.write_error << "\n";
    if (stop.interrupted() && outcome.not_started > 0)
        std::cerr << "dictra: interrupted; " << outcome.not_started << " entries not started (--resume goes on)\n";
    std::cerr << summary_line(entries.size(), tally.ok.load(), tally.failed.load(), skipped, seconds) << std::endl;

    if (stop.interrupted()) return kInterrupted;
    if (!outcome.write_error.empty() || tally.failed.load() > 0 || outcome.not_started > 0) return kSomeFailed;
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
