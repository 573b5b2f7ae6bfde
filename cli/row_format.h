// One output row per entry, as a JSON line or an RFC 4180 CSV record, and
// reading such rows back for --resume.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ombrel_dictra/segment.h"
#include "ombrel_dictra/segment_table.h"

namespace dictra_cli {

// Txt: "path<TAB>text" per ok entry, failures on standard error; it cannot
// be read back, so --resume needs one of the others. Segments: the segment
// table (a CSV line per segment of each recording). Srt and Vtt: a
// subtitle file per recording (not rows at all).
enum class OutputFormat { Jsonl, Csv, Txt, Segments, Srt, Vtt };

struct Row {
    std::string path;
    bool ok = false;
    long http_status = 0;
    std::string answer;  // the service's body, also for a non-2xx answer
    std::string error;   // "<kind>: <message>"; empty when ok
    int attempts = 0;
    long long ms = 0;
    std::string engine;      // as sent: "8k" / "16k"; empty when nothing was sent
    std::string format;      // as sent: "wav" / "mp3"
    std::string source;      // "as is" or what it was converted from ("flac 44100 Hz 2 ch 16-bit")
    long long audio_ms = 0;  // the recording's length; 0 when unknown (a URL)
    std::string text;        // the recognised words, from the answer
    // A recording sent in pieces: a segment per piece with its times in the
    // recording's timeline (answer then stays empty: each piece had its own).
    bool split = false;
    std::vector<ombrel_dictra::audio::Segment> segments;
};

// The row's whole text with its line ending ("\n" for JSON lines, "\r\n" for
// CSV; for the segment table a line per segment, or one spanning the whole
// recording when it was not split). A JSON row whose path is not UTF-8 also has "path_bytes", the exact
// bytes in base64, since "path" then holds U+FFFD in their place. Txt gives
// "path<TAB>text\n" for an ok row and "" for a failed one.
std::string format_row(const Row& row, OutputFormat format);

// A failed row for people, in --format txt: "dictra: path: error\n".
std::string failure_line(const Row& row);

// "path,status,http_status,answer,error,attempts,ms,engine,format,source,audio_ms,text" and "\r\n".
std::string csv_header();

// What a new output of this format starts with: the CSV header, the segment
// table's header, or nothing.
std::string header_of(OutputFormat format);

// A CSV field, quoted (quotes doubled) when it holds a comma, a quote, CR or
// LF: the audio component's, which its segment table writes with.
using ombrel_dictra::audio::csv_field;

// A row already in the output file: its path, whether it was ok, and its
// exact text (line ending included) so that it can be kept byte for byte.
struct PriorRow {
    std::string path;
    bool ok = false;
    std::string text;
};

// Splits a previous run's output into rows. The last row is dropped when it
// lacks its line ending (the run was killed while writing it), unless it is
// the only one: content that holds no complete row of ours is not ours.
// Anything else that is not one of our rows is an error: false with the
// reason. CSV written before the columns engine..text is read too, each
// row's text given those columns empty, so that it can be kept under
// today's header. CSV written before the columns engine..text is read too.
bool read_prior_rows(std::string_view content, OutputFormat format, std::vector<PriorRow>& rows, std::string& error);

}  // namespace dictra_cli
