/*
 * Writes segments as CSV, one row each with CRLF line ends, quoting fields where needed and
 * keeping spreadsheets from running text as a formula.
 */
#include "ombrel_dictra/segment_table.h"

#include <string_view>

namespace ombrel_dictra {
namespace audio {

// Quotes only when a comma, quote or line break demands it, and doubles inner quotes: a"b becomes
// "a""b".
std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// A spreadsheet runs a cell that starts with one of these as a formula.
std::string guarded(const std::string& text) {
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        return "'" + text;
    }
    return text;
}

}  // namespace

std::string segment_table_header() { return "path,start_ms,end_ms,text,status,error,attempts,forced\r\n"; }

// The order of fields must match the header. The guard runs before the quoting, so its apostrophe
// lands inside the quotes: -a,b becomes "'-a,b".
std::string segment_table_row(const std::string& path, const Segment& segment) {
    return csv_field(path) + ',' + std::to_string(segment.start_ms) + ',' + std::to_string(segment.end_ms) + ',' +
           csv_field(guarded(segment.text)) + ',' + (segment.ok ? "ok" : "failed") + ',' +
           csv_field(guarded(segment.error)) + ',' + std::to_string(segment.attempts) + ',' +
           (segment.forced ? "true" : "false") + "\r\n";
}

}  // namespace audio
}  // namespace ombrel_dictra
