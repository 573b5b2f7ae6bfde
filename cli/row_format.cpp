/*
 * Turns a finished entry into output text, and earlier output back into rows that a resumed run
 * can keep. format_row chooses the layout by format, while kColumns supplies both the CSV header
 * and the check made on it when reading. read_prior_rows clears the result and hands the content
 * to one of two parsers. Each walks it by byte position, stops at a record without its line
 * ending, and keeps the row's text beside its path and status.
 */
#include "row_format.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "ombrel_dictra/segment_table.h"

namespace dictra_cli {

namespace {

// The order is part of the file format: format_row writes its fields in it, read_csv takes path
// and status from the first two, and the older header must stay a prefix of it.
constexpr const char* kColumns[] = {"path", "status", "http_status", "answer", "error",    "attempts",
                                    "ms",   "engine", "format",      "source", "audio_ms", "text"};
// The header of rows written before engine..text existed: still resumable.
constexpr std::size_t kFirstColumns = 7;

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        // The range of the second byte, narrowed for some lead bytes: after E0 it starts at A0,
        // since lower is overlong; after ED it ends at 9F, since the surrogates follow. Later
        // bytes use the full 80 to BF.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // A continuation byte with no lead, C0 or C1 (overlong forms only), or F5 and above.
            return false;
        }
        // i + extra is the index of the last byte needed: a lone C3 gives 0 + 1 >= 1 and is
        // refused.
        if (i + extra >= s.size()) return false;  // cut short
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            const unsigned low = k == 1 ? lo : 0x80, high = k == 1 ? hi : 0xBF;
            if (b < low || b > high) return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string base64(std::string_view bytes) {
    // Four characters for each three bytes begun, plus one for the NUL that EVP_EncodeBlock adds:
    // 4 bytes need 4 * 2 + 1 = 9, and the resize leaves 8.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// The bytes of a base64 text, or false when it is not base64.
bool unbase64(const std::string& text, std::string& out) {
    if (text.size() % 4 != 0) return false;
    out.assign(text.size() / 4 * 3 + 1, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return false;
    // YQ== decodes to 3 bytes; its two padding signs bring the size down to 1.
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
    out.resize(size);
    return true;
}

// Tabs and line breaks as spaces, for one line of text.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

// One CSV record from `at`: its fields, and where the next record starts.
// Returns false when the record is not complete (no line ending outside quotes).
bool next_csv_record(std::string_view text, std::size_t& at, std::vector<std::string>& fields) {
    // A record has at least one field, so fields.back() is valid from the first character.
    fields.assign(1, std::string());
    bool quoted = false;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c != '"') {
                fields.back() += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                fields.back() += '"';
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.emplace_back();
        } else if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            // The position moves only when a record is complete, past CR LF (2 bytes) or LF (1). A
            // CR without LF after it is field data, as is any line break inside quotes.
            at = i + (c == '\r' ? 2 : 1);
            return true;
        } else {
            fields.back() += c;
        }
    }
    return false;
}

bool read_jsonl(std::string_view content, std::vector<PriorRow>& rows, std::string& error) {
    std::size_t at = 0;
    for (std::size_t line = 1; at < content.size(); ++line) {
        const std::size_t end = content.find('\n', at);
        if (end == std::string_view::npos) break;  // cut short by a kill: tried again
        const std::string_view text = content.substr(at, end + 1 - at);
        at = end + 1;
        // Parsing without exceptions: malformed text, a blank line included, gives a discarded
        // value, which the next test refuses.
        const auto json = nlohmann::json::parse(text, nullptr, false);
        std::string path;
        if (json.is_discarded() || !json.is_object() || !json.contains("path") || !json["path"].is_string() ||
            !json.contains("status") || !json["status"].is_string() ||
            (json.contains("path_bytes") &&
             (!json["path_bytes"].is_string() || !unbase64(json["path_bytes"].get<std::string>(), path)))) {
            error = "line " + std::to_string(line) + " is not a row of dictra's JSON lines";
            return false;
        }
        // When path_bytes is present, the test above has already decoded it into path; the path
        // member may hold U+FFFD there and must not replace it.
        if (!json.contains("path_bytes")) path = json["path"].get<std::string>();
        rows.push_back(PriorRow{std::move(path), json["status"] == "ok", std::string(text)});
    }
    if (rows.empty() && !content.empty()) {
        error = "holds no complete row of dictra's JSON lines";
        return false;
    }
    return true;
}

bool read_csv(std::string_view content, std::vector<PriorRow>& rows, std::string& error) {
    std::size_t at = 0;
    std::vector<std::string> fields;
    if (content.empty()) return true;
    const std::vector<std::string> all(std::begin(kColumns), std::end(kColumns));
    const std::vector<std::string> first(std::begin(kColumns), std::begin(kColumns) + kFirstColumns);
    // A header cut short is an error, whereas a data record cut short below just ends the reading.
    if (!next_csv_record(content, at, fields) || (fields != all && fields != first)) {
        error = "the first line is not dictra's CSV header";
        return false;
    }
    // Taken now because the loop reuses fields for each record.
    const std::size_t columns = fields.size();
    for (std::size_t record = 2; at < content.size(); ++record) {
        const std::size_t start = at;
        if (!next_csv_record(content, at, fields)) break;  // cut short by a kill
        if (fields.size() != columns) {
            error =
                "record " + std::to_string(record) + " does not have dictra's " + std::to_string(columns) + " columns";
            return false;
        }
        std::string text(content.substr(start, at - start));
        if (columns == kFirstColumns) {
            // Kept under today's header: the new columns empty (audio_ms 0).
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            // The five commas bring 7 fields to 12: engine, format and source empty, 0 for
            // audio_ms, and text empty.
            text += ",,,,0,\r\n";
        }
        rows.push_back(PriorRow{fields[0], fields[1] == "ok", std::move(text)});
    }
    return true;
}

}  // namespace

std::string csv_header() {
    std::string out;
    for (const char* column : kColumns) {
        if (!out.empty()) out += ',';
        out += column;
    }
    return out + "\r\n";
}

std::string header_of(OutputFormat format) {
    if (format == OutputFormat::Csv) return csv_header();
    if (format == OutputFormat::Segments) return ombrel_dictra::audio::segment_table_header();
    return "";
}

std::string failure_line(const Row& row) { return "dictra: " + one_line(row.path) + ": " + one_line(row.error) + "\n"; }

std::string format_row(const Row& row, OutputFormat format) {
    const char* status = row.ok ? "ok" : "failed";
    // Tabs in the path and text become spaces, so the only tab left is the separator.
    if (format == OutputFormat::Txt) return row.ok ? one_line(row.path) + '\t' + one_line(row.text) + '\n' : "";
    if (format == OutputFormat::Segments) {
        if (!row.split) {
            // An unsplit recording is written as a single segment that ends at audio_ms, with the
            // row's own text, error and attempts.
            ombrel_dictra::audio::Segment whole;
            whole.end_ms = row.audio_ms;
            whole.text = row.text;
            whole.ok = row.ok;
            whole.error = row.error;
            whole.attempts = row.attempts;
            return ombrel_dictra::audio::segment_table_row(row.path, whole);
        }
        std::string lines;
        for (const auto& segment : row.segments) lines += ombrel_dictra::audio::segment_table_row(row.path, segment);
        return lines;
    }
    if (format == OutputFormat::Csv) {
        // Free text goes through csv_field; the status words and numbers hold nothing that needs
        // quoting.
        return csv_field(row.path) + ',' + status + ',' + std::to_string(row.http_status) + ',' +
               csv_field(row.answer) + ',' + csv_field(row.error) + ',' + std::to_string(row.attempts) + ',' +
               std::to_string(row.ms) + ',' + csv_field(row.engine) + ',' + csv_field(row.format) + ',' +
               csv_field(row.source) + ',' + std::to_string(row.audio_ms) + ',' + csv_field(row.text) + "\r\n";
    }
    // The ordered type keeps keys in the order they are set here. The row is dumped without
    // indentation and line breaks in strings are escaped, so it stays on one line.
    nlohmann::ordered_json json;
    json["path"] = row.path;
    json["status"] = status;
    json["http_status"] = row.http_status;
    json["answer"] = row.answer;
    json["error"] = row.error;
    json["attempts"] = row.attempts;
    json["ms"] = row.ms;
    json["engine"] = row.engine;
    json["format"] = row.format;
    json["source"] = row.source;
    json["audio_ms"] = row.audio_ms;
    json["text"] = row.text;
    // Only a split row has the segments key, even if its array is empty.
    if (row.split) {
        nlohmann::ordered_json segments = nlohmann::ordered_json::array();
        for (const auto& segment : row.segments) {
            nlohmann::ordered_json one;
            one["start_ms"] = segment.start_ms;
            one["end_ms"] = segment.end_ms;
            one["text"] = segment.text;
            one["status"] = segment.ok ? "ok" : "failed";
            one["error"] = segment.error;
            one["attempts"] = segment.attempts;
            one["forced"] = segment.forced;
            segments.push_back(std::move(one));
        }
        json["segments"] = std::move(segments);
    }
    if (!is_utf8(row.path)) json["path_bytes"] = base64(row.path);
    // Bytes that are not UTF-8 (a Latin-1 file name, a binary answer) become
    // U+FFFD rather than an exception; path_bytes keeps such a path exact.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Every format but Csv is read as JSON lines. On false, rows may still hold those read before the
// bad one.
bool read_prior_rows(std::string_view content, OutputFormat format, std::vector<PriorRow>& rows, std::string& error) {
    rows.clear();
    return format == OutputFormat::Csv ? read_csv(content, rows, error) : read_jsonl(content, rows, error);
}

}  // namespace dictra_cli
