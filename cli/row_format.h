// One output row per entry, as a JSON line or an RFC 4180 CSV record, and
// reading such rows back for --resume.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dictra_cli {

enum class OutputFormat { Jsonl, Csv };

struct Row {
    std::string path;
    bool ok = false;
    long http_status = 0;
    std::string answer;  // the service's body, also for a non-2xx answer
    std::string error;   // "<kind>: <message>"; empty when ok
    int attempts = 0;
    long long ms = 0;
};

// The row's whole text with its line ending ("\n" for JSON lines, "\r\n" for CSV).
std::string format_row(const Row& row, OutputFormat format);

// "path,status,http_status,answer,error,attempts,ms" and "\r\n".
std::string csv_header();

// A CSV field, quoted (quotes doubled) when it holds a comma, a quote, CR or LF.
std::string csv_field(std::string_view text);

// A row already in the output file: its path, whether it was ok, and its
// exact text (line ending included) so that it can be kept byte for byte.
struct PriorRow {
    std::string path;
    bool ok = false;
    std::string text;
};

// Splits a previous run's output into rows. The last row is dropped when it
// lacks its line ending (the run was killed while writing it). Anything else
// that is not one of our rows is an error: false with the reason.
bool read_prior_rows(std::string_view content, OutputFormat format, std::vector<PriorRow>& rows, std::string& error);

}  // namespace dictra_cli
