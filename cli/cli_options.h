// The command line: dictra transcribe [options] PATH...
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "entries.h"
#include "row_format.h"

namespace dictra_cli {

struct Options {
    std::vector<std::string> paths;
    std::string host;       // --host, else OMBREL_DICTRA_HOST; empty: the client's default
    std::string ca_bundle;  // --ca-bundle, else OMBREL_CA_BUNDLE; empty: the system's set
    int timeout = 0;        // --timeout; 0: the client's default
    std::string engine = "auto";
    std::string voice_format = "auto";
    std::string convert = "auto";  // --convert auto|never
    std::string text_field = "/result";
    std::string error_field = "/error";
    int jobs = 4;
    std::string output;  // empty: standard output
    OutputFormat format = OutputFormat::Jsonl;
    bool resume = false;
    bool force = false;    // --force: replace a non-empty -o file
    bool dry_run = false;  // --dry-run: print the plan, send nothing
    int retries = 3;
    double rate = 0;  // 0: unlimited
    Shard shard;
    std::string shard_text;    // as given; "auto" is resolved from the environment
    bool quiet = false;        // -q: no summary line
    bool verbose = false;      // -v: each retry and each passed-over file on standard error
    bool progress = false;     // --progress
    bool no_progress = false;  // --no-progress
    // Long recordings: cut at pauses into pieces, each sent on its own.
    std::string split;                // --split auto|pauses|never; unset: pauses for subtitles, else auto
    double max_piece_seconds = 30;    // --max-piece-seconds
    double min_pause_seconds = 0.5;   // --min-pause
    std::string output_dir;           // --output-dir: one subtitle file per recording, mirroring the tree given
    std::size_t max_line_chars = 42;  // --max-line-chars: of a subtitle line
};

// Parses the command line. Returns -1 to go on with `options` filled in,
// or the exit status to end with at once (0 after --help or --version, 2
// after a usage error, its message already on standard error).
int parse_options(int argc, char** argv, Options& options);

// --shard auto: K and N from a Slurm array job (SLURM_ARRAY_TASK_ID,
// SLURM_ARRAY_TASK_MIN, SLURM_ARRAY_TASK_STEP, SLURM_ARRAY_TASK_COUNT) or a
// Kubernetes Indexed Job (JOB_COMPLETION_INDEX with DICTRA_SHARD_COUNT).
// `get` reads a variable (empty when unset). False with the reason when
// none is set or the values do not make a shard.
bool shard_from_environment(const std::function<std::string(const char*)>& get, Shard& shard, std::string& error);

}  // namespace dictra_cli
