/*
 * Turns the command line into an Options value, or into an exit status when there is nothing to
 * run. The arguments first get the implied subcommand, then CLI11 fills the fields and checks each
 * value by itself, and last come the rules that span several options: the format against the
 * output's extension, and what --resume, --force and --output-dir need. Defaults that depend on
 * the format are settled only after that. The shard of an array job is worked out by a separate
 * function that reads its variables through a callback, so parsing itself never looks at the
 * environment.
 */
#include "cli_options.h"

#include <algorithm>
#include <cctype>

#include <CLI/CLI.hpp>

#include "answer_fields.h"

#ifndef PROJECT_VERSION
#error "PROJECT_VERSION must be defined by the build"
#endif

namespace dictra_cli {

namespace {

// Shown under both the program's help and the subcommand's. Of the statuses listed, parse_options
// itself returns only 0 and 2, so a change to the others has to be matched here by hand.
constexpr const char* kFooter = R"(Credentials come from the environment only: OMBREL_SECRET_ID and OMBREL_SECRET_KEY
(--dry-run needs none). OMBREL_DICTRA_HOST and OMBREL_CA_BUNDLE stand in for --host and --ca-bundle.
--shard auto reads SLURM_ARRAY_TASK_ID/_MIN/_STEP/_COUNT, or JOB_COMPLETION_INDEX with DICTRA_SHARD_COUNT.

Exit status:
  0    every entry ok
  1    at least one entry failed (with --dry-run: would fail)
  2    usage or configuration error (nothing was sent)
  130  interrupted by Ctrl-C or SIGTERM: nothing more starts, entries in flight finish and get their
       rows; a second signal cancels them at once (no row, so --resume sends them again)
  141  standard output was closed by its reader (e.g. | head))";

}  // namespace

// Fills the shard from a Slurm array job or, failing that, a Kubernetes Indexed Job. The shard is
// written only on success; on false only the error has been set. The getter must return an empty
// string for a variable that is not set.
bool shard_from_environment(const std::function<std::string(const char*)>& get, Shard& shard, std::string& error) {
    const std::string task = get("SLURM_ARRAY_TASK_ID");
    // Slurm is asked first and settles the matter: once its task ID is set, a bad value is an
    // error and the Kubernetes variables are not tried.
    if (!task.empty()) {
        const std::string min_text = get("SLURM_ARRAY_TASK_MIN"), step_text = get("SLURM_ARRAY_TASK_STEP"),
                          count_text = get("SLURM_ARRAY_TASK_COUNT");
        const auto id = small_number(task), min = small_number(min_text.empty() ? "0" : min_text),
                   step = small_number(step_text.empty() ? "1" : step_text), count = small_number(count_text);
        // The tests run left to right, so each number is known to be there before it is read, and
        // a zero step is refused before the division and remainder below.
        if (!id || !min || !step || *step == 0 || !count || *count == 0) {
            error =
                "--shard auto: SLURM_ARRAY_TASK_ID, _MIN, _STEP and _COUNT must be whole numbers (step and "
                "count above 0)";
            return false;
        }
        // The ID must not be below the minimum before the two are subtracted, must lie on a step,
        // and must give an index below the count. With minimum 1, step 2 and count 4, ID 9 gives
        // index 4 and is refused, and ID 4 falls between steps.
        if (*id < *min || (*id - *min) % *step != 0 || (*id - *min) / *step >= *count) {
            error = "--shard auto: SLURM_ARRAY_TASK_ID " + task +
                    " is not on the array's range (SLURM_ARRAY_TASK_MIN, _STEP, _COUNT); use --array=A-B[:S]";
            return false;
        }
        // Array IDs become indexes from 0 without gaps, as a hash modulo N needs: --array=1-7:2
        // has the IDs 1, 3, 5, 7 and a count of 4, so ID 5 becomes shard 2 of 4.
        shard = Shard{(*id - *min) / *step, *count};
        return true;
    }
    const std::string index_text = get("JOB_COMPLETION_INDEX");
    if (!index_text.empty()) {
        const auto index = small_number(index_text), count = small_number(get("DICTRA_SHARD_COUNT"));
        // The completion index already starts at 0, so it is used unchanged and only has to be
        // below the count: with a count of 4, index 3 is the last one accepted.
        if (!index || !count || *count == 0 || *index >= *count) {
            error =
                "--shard auto: JOB_COMPLETION_INDEX needs DICTRA_SHARD_COUNT set to the Job's completions "
                "(above the index)";
            return false;
        }
        shard = Shard{*index, *count};
        return true;
    }
    error =
        "--shard auto: neither SLURM_ARRAY_TASK_ID (a Slurm array job) nor JOB_COMPLETION_INDEX with "
        "DICTRA_SHARD_COUNT (a Kubernetes Indexed Job) is set";
    return false;
}

namespace {

// The format -o's name asks for, or "" when its extension names none.
std::string format_of_extension(const std::string& path) {
    const std::size_t dot = path.rfind('.');
    // A slash after the last dot means that the dot belongs to a folder: "out.d/rows" has no
    // extension, while "out.d/rows.csv" has one.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    std::string ext = path.substr(dot + 1);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be in a plain char.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // "segments" is not among these, as no extension stands for it; it has to be asked for with
    // --format.
    for (const char* known : {"jsonl", "csv", "txt", "srt", "vtt"}) {
        if (ext == known) return ext;
    }
    return "";
}

// "dictra PATH..." means "dictra transcribe PATH...": the words that stay
// the program's own are its subcommand and its own flags.
std::vector<std::string> with_subcommand(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // With no arguments nothing is inserted, so that CLI11 reports the missing subcommand itself.
    if (args.size() < 2) return args;
    const std::string& first = args[1];
    // Any other first word gets the subcommand put before it, options included: "dictra --jobs 4
    // a.wav" becomes "dictra transcribe --jobs 4 a.wav". A recording really called "transcribe"
    // needs a path such as ./transcribe.
    if (first == "transcribe" || first == "--help" || first == "-h" || first == "--help-all" || first == "--version")
        return args;
    // The insertion may move the strings, so the reference to the first argument must not be used
    // after it.
    args.insert(args.begin() + 1, "transcribe");
    return args;
}

}  // namespace

// Returns -1 when the options are complete and the program should go on, otherwise the exit status
// to end with. After 0 or 2 the options may be partly filled and should not be used.
int parse_options(int argc, char** argv, Options& options) {
    CLI::App app{"Transcribes recordings with the Dictra sentence-recognition service.", "dictra"};
    app.set_version_flag("--version", std::string("dictra ") + PROJECT_VERSION);
    app.set_help_all_flag("--help-all", "Print this help and the help of every subcommand");
    app.require_subcommand(1);
    app.footer(kFooter);

    CLI::App* sub = app.add_subcommand(
        "transcribe",
        "Sends every recording (files, folders walked for audio and video files, URLs, or - for lines of standard "
        "input), converted to 16-bit mono PCM WAV where the service would refuse it as it is and cut at pauses into "
        "pieces where it is long, and writes one row per entry with the recognised text (and times) as it ends. "
        "`dictra PATH...` is `dictra transcribe PATH...`.");
    sub->footer(kFooter);
    sub->add_option("PATH", options.paths,
                    "a recording (WAV, FLAC, Ogg Vorbis, Opus, MP3, AAC/M4A, WMA, AIFF, or the sound of an MP4, "
                    "MOV, MKV, WebM or AVI video; known by its bytes), a folder (walked recursively by name, any "
                    "case, symlinked folders not followed), an http:// or https:// URL (sent as it is), or - to "
                    "read one of these per line from standard input")
        ->required();
    sub->add_option("--host", options.host, "service host[:port] (default: OMBREL_DICTRA_HOST or the built-in host)");
    sub->add_option("--ca-bundle", options.ca_bundle,
                    "PEM file of CA certificates to trust (default: OMBREL_CA_BUNDLE or the system's set)");
    sub->add_option("--timeout", options.timeout, "limit of one try in seconds, 1..3600 (default: 100)")
        ->check(CLI::Range(1, 3600));
    sub->add_option("--convert", options.convert,
                    "auto: send 16-bit mono PCM WAV and MP3 at 8000/16000 Hz as they are and convert anything else "
                    "to 16-bit mono PCM WAV at 16000 Hz (8000 Hz for sources at 8000 Hz and below); never: send as "
                    "is, and fail what the service would refuse")
        ->check(CLI::IsMember({"auto", "never"}))
        ->capture_default_str();
    sub->add_option("--engine", options.engine,
                    "8k or 16k: the rate sent (recordings at another rate are converted); auto: from the recording "
                    "(<= 8000 Hz: 8k, else 16k; 16k for URLs)")
        ->check(CLI::IsMember({"auto", "8k", "16k"}))
        ->capture_default_str();
    sub->add_option("--voice-format", options.voice_format,
                    "auto: from the file's bytes, or from a URL's extension; wav or mp3: send files as they are "
                    "with this label")
        ->check(CLI::IsMember({"auto", "wav", "mp3"}))
        ->capture_default_str();
    sub->add_option("--text-field", options.text_field,
                    "JSON Pointer (RFC 6901) to the recognised text in the service's answer, for the text column")
        ->capture_default_str();
    sub->add_option("--error-field", options.error_field,
                    "JSON Pointer to the service's error object (code, message) in a non-2xx answer, for the error "
                    "column")
        ->capture_default_str();
    sub->add_option("-j,--jobs", options.jobs, "connections to the service, 1..256 (as many threads plan and convert)")
        ->check(CLI::Range(1, 256))
        ->capture_default_str();
    // The option object is kept because later rules ask whether -o was given, which the string
    // alone would not tell from an empty value.
    CLI::Option* output = sub->add_option(
        "-o,--output", options.output,
        "write the rows here (default: standard output); a FILE that is not empty needs --resume or --force");
    // Held as text until parsing is over: empty means that --format was not given, which the enum
    // in Options could not say.
    std::string format;
    sub->add_option("--format", format,
                    "jsonl (one JSON object per line; a recording sent in pieces has its segments), csv (RFC "
                    "4180 with a header), txt (PATH<TAB>TEXT per ok entry in the order given, failures on "
                    "standard error), segments (CSV: path,start_ms,end_ms,text and the status columns, a line "
                    "per segment), srt or vtt (a subtitle file per recording: -o FILE for one, --output-dir "
                    "for many); default: from -o's extension (.jsonl .csv .txt .srt .vtt), else jsonl")
        ->check(CLI::IsMember({"jsonl", "csv", "txt", "segments", "srt", "vtt"}));
    // No default is shown by capture here, because it depends on the format; an empty value is
    // replaced after the parse.
    sub->add_option("--split", options.split,
                    "auto: a recording longer than --max-piece-seconds is cut at pauses into pieces of at most "
                    "that length, each sent on its own (shorter ones go whole); pauses: cut at every pause of at "
                    "least --min-pause, for times per sentence (the default for srt and vtt); never: send whole "
                    "(one longer than the service's 600 s fails before any upload)")
        ->check(CLI::IsMember({"auto", "pauses", "never"}));
    sub->add_option("--max-piece-seconds", options.max_piece_seconds,
                    "the longest piece a recording is cut into, 5..600")
        ->check(CLI::Range(5.0, 600.0))
        ->capture_default_str();
    sub->add_option("--min-pause", options.min_pause_seconds,
                    "with --split pauses: the shortest pause cut at, in seconds, 0.1..10")
        ->check(CLI::Range(0.1, 10.0))
        ->capture_default_str();
    sub->add_option("--output-dir", options.output_dir,
                    "with srt or vtt: write each recording's subtitles here as NAME.srt / NAME.vtt, mirroring the "
                    "folders given (never replacing a file without --force)");
    sub->add_option("--max-line-chars", options.max_line_chars,
                    "characters in a subtitle line at most (two lines a cue; longer text becomes more cues), 10..200")
        ->check(CLI::Range(10, 200))
        ->capture_default_str();
    CLI::Option* resume =
        sub->add_flag("--resume", options.resume,
                      "keep the ok rows already in the output file and skip their entries; try the others again")
            ->needs(output);
    sub->add_flag("--force", options.force, "replace an output file that is not empty (or subtitle files)")
        ->excludes(resume);
    sub->add_flag("--dry-run", options.dry_run,
                  "print what each entry would be sent as (PATH, engine, format, source, shard) from its type and "
                  "header only, and send nothing");
    sub->add_option(
           "--retries", options.retries,
           "further tries after a transport failure, a time-out, HTTP 429 or 5xx, 0..99 (back-off 0.5 s "
           "doubling up to 30 s, full jitter, at least what Retry-After asks; an answer whose Retry-After asks "
           "more than 30 s is the row as it is)")
        ->check(CLI::Range(0, 99))
        ->capture_default_str();
    sub->add_option("--rate", options.rate,
                    "at most R entries start per second over all jobs, evenly spaced (their retries are not counted; "
                    "default: no limit)")
        ->check(CLI::PositiveNumber);
    // Taken as plain text, since it holds either K/N or the word auto; K/N is parsed below.
    sub->add_option("--shard", options.shard_text,
                    "K/N: only the entries whose FNV-1a 64 hash of the entry text is K modulo N; auto: K and N from "
                    "a Slurm array job or a Kubernetes Indexed Job");
    CLI::Option* progress =
        sub->add_flag("--progress", options.progress, "show progress even when standard error is not a terminal");
    CLI::Option* no_progress = sub->add_flag("--no-progress", options.no_progress, "never show progress");
    progress->excludes(no_progress);
    CLI::Option* quiet = sub->add_flag("-q,--quiet", options.quiet, "no summary line");
    sub->add_flag("-v,--verbose", options.verbose,
                  "each retry and its reason (when its entry ends, before its row), and each file a folder walk passed "
                  "over, on standard error")
        ->excludes(quiet);

    // The rules across options throw CLI11's own ValidationError inside this block, so they are
    // reported and turned into a status in the same way as a bad single value.
    try {
        std::vector<std::string> args = with_subcommand(argc, argv);
        // CLI11's parse of a vector takes the arguments last first. {dictra, transcribe, a.wav} is
        // reversed to {a.wav, transcribe, dictra}, and dropping the last element then removes the
        // program's name.
        std::reverse(args.begin(), args.end());
        args.pop_back();  // the program's name
        app.parse(args);
        // The word auto is left in shard_text and options.shard stays untouched;
        // shard_from_environment is what resolves it.
        if (!options.shard_text.empty() && options.shard_text != "auto") {
            const auto parsed = parse_shard(options.shard_text);
            if (!parsed) throw CLI::ValidationError("--shard", "must be K/N with 0 <= K < N, or auto");
            options.shard = *parsed;
        }
        // The check returns the reason as text, empty for a valid pointer, so a mistyped field
        // stops the run here and not once answers arrive.
        if (const std::string why = check_json_pointer(options.text_field); !why.empty())
            throw CLI::ValidationError("--text-field", why);
        if (const std::string why = check_json_pointer(options.error_field); !why.empty())
            throw CLI::ValidationError("--error-field", why);
        // An explicit format and a known extension must agree, an unknown extension has no say: -o
        // rows.csv alone gives csv, -o rows.log gives jsonl, and -o rows.csv with --format txt is
        // refused.
        const std::string by_extension = format_of_extension(options.output);
        if (format.empty()) {
            format = by_extension.empty() ? "jsonl" : by_extension;
        } else if (!by_extension.empty() && by_extension != format) {
            throw CLI::ValidationError(
                "--format", format + " contradicts -o " + options.output + " (" + by_extension + " by its name)");
        }
        // From here on the format is final, whether named, taken from the extension or defaulted,
        // so -o out.txt --resume is refused just like --format txt.
        const bool subtitles = format == "srt" || format == "vtt";
        if ((format == "txt" || format == "segments") && options.resume)
            throw CLI::ValidationError("--resume",
                                       "needs --format jsonl or csv (" + format + " rows cannot be read back)");
        if (!options.output_dir.empty() && !subtitles)
            throw CLI::ValidationError("--output-dir", "is for --format srt or vtt (a file per recording)");
        // An option converts to true when it was given on the command line, so this catches both
        // targets being named at once.
        if (subtitles && !options.output_dir.empty() && *output)
            throw CLI::ValidationError("--output-dir", "and -o: give one (-o FILE names one recording's file)");
        if (options.force && !*output && options.output_dir.empty())
            throw CLI::ValidationError("--force", "needs -o or --output-dir");
        // Only a --split that was not given is filled in: subtitles need times per sentence, so
        // they cut at pauses, and an explicit choice such as never is kept for them too.
        if (options.split.empty()) options.split = subtitles ? "pauses" : "auto";
    } catch (const CLI::ParseError& e) {
        // CLI11 also reports --help and --version by throwing, and exit prints their text and
        // returns 0. Its various error codes are folded into the single status 2 that the footer
        // promises.
        return app.exit(e) == 0 ? 0 : 2;
    }
    // The last branch is reached only by jsonl, because the membership check and the extension
    // list let no other word through. A format added there needs a branch here, or it would
    // silently write JSON lines.
    options.format = format == "csv"        ? OutputFormat::Csv
                     : format == "txt"      ? OutputFormat::Txt
                     : format == "segments" ? OutputFormat::Segments
                     : format == "srt"      ? OutputFormat::Srt
                     : format == "vtt"      ? OutputFormat::Vtt
                                            : OutputFormat::Jsonl;
    return -1;
}

}  // namespace dictra_cli
