#include "cli_options.h"

#include <CLI/CLI.hpp>

#ifndef PROJECT_VERSION
#error "PROJECT_VERSION must be defined by the build"
#endif

namespace dictra_cli {

namespace {

constexpr const char* kFooter = R"(Credentials come from the environment only: OMBREL_SECRET_ID and OMBREL_SECRET_KEY.
OMBREL_DICTRA_HOST and OMBREL_CA_BUNDLE stand in for --host and --ca-bundle.

Exit status:
  0    every entry ok
  1    at least one entry failed
  2    usage or configuration error (nothing was sent)
  130  interrupted by Ctrl-C or SIGTERM (a second one ends at once))";

}  // namespace

int parse_options(int argc, char** argv, Options& options) {
    CLI::App app{"Transcribes recordings with the Dictra sentence-recognition service.", "dictra"};
    app.set_version_flag("--version", std::string("dictra ") + PROJECT_VERSION);
    app.require_subcommand(1);
    app.footer(kFooter);

    CLI::App* sub = app.add_subcommand(
        "transcribe",
        "Sends every recording (files, folders walked for .wav/.mp3, URLs, or - for lines of standard input) and "
        "writes one row per entry as it ends.");
    sub->footer(kFooter);
    sub->add_option("PATH", options.paths,
                    "a recording, a folder (walked recursively for .wav/.mp3, any case, symlinked folders not "
                    "followed), an http:// or https:// URL, or - to read one of these per line from standard input")
        ->required();
    sub->add_option("--host", options.host, "service host[:port] (default: OMBREL_DICTRA_HOST or the built-in host)");
    sub->add_option("--ca-bundle", options.ca_bundle,
                    "PEM file of CA certificates to trust (default: OMBREL_CA_BUNDLE or the system's set)");
    sub->add_option("--timeout", options.timeout, "limit of one try in seconds, 1..3600 (default: 100)")
        ->check(CLI::Range(1, 3600));
    sub->add_option("--engine", options.engine,
                    "auto: from the sample rate in the header (<= 8000 Hz: 8k, else 16k; 16k for URLs)")
        ->check(CLI::IsMember({"auto", "8k", "16k"}))
        ->capture_default_str();
    sub->add_option("--voice-format", options.voice_format,
                    "auto: from the file's first bytes, or from a URL's extension")
        ->check(CLI::IsMember({"auto", "wav", "mp3"}))
        ->capture_default_str();
    sub->add_option("-j,--jobs", options.jobs, "worker threads, each with its own connection, 1..256")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    CLI::Option* output =
        sub->add_option("-o,--output", options.output, "write the rows here (default: standard output)");
    std::string format = "jsonl";
    sub->add_option("--format", format, "jsonl or csv")->check(CLI::IsMember({"jsonl", "csv"}))->capture_default_str();
    sub->add_flag("--resume", options.resume,
                  "keep the ok rows already in the output file and skip their entries; try the others again")
        ->needs(output);
    sub->add_option("--retries", options.retries,
                    "further tries after a transport failure, a time-out, HTTP 429 or 5xx, 0..100 (back-off 0.5 s "
                    "doubling up to 30 s, full jitter)")
        ->check(CLI::Range(0, 100))
        ->capture_default_str();
    sub->add_option("--rate", options.rate, "at most R tries start per second over all jobs (default: no limit)")
        ->check(CLI::PositiveNumber);
    std::string shard;
    sub->add_option("--shard", shard, "K/N: only the entries whose FNV-1a 64 hash of the entry text is K modulo N");
    CLI::Option* progress =
        sub->add_flag("--progress", options.progress, "show progress even when standard error is not a terminal");
    CLI::Option* quiet = sub->add_flag("--no-progress", options.no_progress, "never show progress");
    progress->excludes(quiet);

    try {
        app.parse(argc, argv);
        if (!shard.empty()) {
            const auto parsed = parse_shard(shard);
            if (!parsed) throw CLI::ValidationError("--shard", "must be K/N with 0 <= K < N");
            options.shard = *parsed;
        }
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    options.format = format == "csv" ? OutputFormat::Csv : OutputFormat::Jsonl;
    return -1;
}

}  // namespace dictra_cli
