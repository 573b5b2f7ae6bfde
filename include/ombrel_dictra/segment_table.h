// Segments as a CSV table for spreadsheets, one row per segment. Part of the
// audio component (OmbrelDictra::audio).
#pragma once

#include <string>
#include <string_view>

#include "ombrel_dictra/segment.h"
#include "ombrel_dictra_export.h"

namespace ombrel_dictra {
namespace audio {

// An RFC 4180 field: quoted (quotes doubled) when it holds a comma, a
// quote, CR or LF; as it is otherwise.
OMBREL_DICTRA_API std::string csv_field(std::string_view text);

// "path,start_ms,end_ms,text,status,error,attempts,forced\r\n" (CRLF, as RFC 4180 and dictra's CSV rows).
OMBREL_DICTRA_API std::string segment_table_header();

// One row with its "\r\n": status "ok" / "failed", forced "true" / "false".
// A field holding a comma, a quote, CR or LF is quoted, quotes doubled
// (RFC 4180). A text or error that starts with '=', '+', '-', '@', a tab or
// CR gets a leading "'" so that a spreadsheet shows it rather than running
// it as a formula; the path is written as it is, to stay the file's name.
// Thread safety: a pure function. Errors: none.
OMBREL_DICTRA_API std::string segment_table_row(const std::string& path, const Segment& segment);

}  // namespace audio
}  // namespace ombrel_dictra
