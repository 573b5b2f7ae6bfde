// The command line: dictra transcribe [options] PATH...
#pragma once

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
    int jobs = 4;
    std::string output;  // empty: standard output
    OutputFormat format = OutputFormat::Jsonl;
    bool resume = false;
    int retries = 3;
    double rate = 0;  // 0: unlimited
    Shard shard;
    bool progress = false;     // --progress
    bool no_progress = false;  // --no-progress
};

// Parses the command line. Returns -1 to go on with `options` filled in,
// or the exit status to end with at once (0 after --help or --version, 2
// after a usage error, its message already on standard error).
int parse_options(int argc, char** argv, Options& options);

}  // namespace dictra_cli
