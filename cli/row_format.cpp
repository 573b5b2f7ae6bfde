#include "row_format.h"

#include <nlohmann/json.hpp>

namespace dictra_cli {

namespace {

constexpr const char* kColumns[] = {"path", "status", "http_status", "answer", "error", "attempts", "ms"};

// One CSV record from `at`: its fields, and where the next record starts.
// Returns false when the record is not complete (no line ending outside quotes).
bool next_csv_record(std::string_view text, std::size_t& at, std::vector<std::string>& fields) {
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
        const auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_object() || !json.contains("path") || !json["path"].is_string() ||
            !json.contains("status") || !json["status"].is_string()) {
            error = "line " + std::to_string(line) + " is not a row of dictra's JSON lines";
            return false;
        }
        rows.push_back(PriorRow{json["path"].get<std::string>(), json["status"] == "ok", std::string(text)});
    }
    return true;
}

bool read_csv(std::string_view content, std::vector<PriorRow>& rows, std::string& error) {
    std::size_t at = 0;
    std::vector<std::string> fields;
    if (content.empty()) return true;
    const std::size_t header_end = content.find('\n');
    if (header_end == std::string_view::npos) return true;  // only a cut header: start afresh
    if (!next_csv_record(content, at, fields) ||
        fields != std::vector<std::string>(std::begin(kColumns), std::end(kColumns))) {
        error = "the first line is not dictra's CSV header";
        return false;
    }
    for (std::size_t record = 2; at < content.size(); ++record) {
        const std::size_t start = at;
        if (!next_csv_record(content, at, fields)) break;  // cut short by a kill
        if (fields.size() != std::size(kColumns)) {
            error = "record " + std::to_string(record) + " does not have dictra's " +
                    std::to_string(std::size(kColumns)) + " columns";
            return false;
        }
        rows.push_back(PriorRow{fields[0], fields[1] == "ok", std::string(content.substr(start, at - start))});
    }
    return true;
}

}  // namespace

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

std::string csv_header() {
    std::string out;
    for (const char* column : kColumns) {
        if (!out.empty()) out += ',';
        out += column;
    }
    return out + "\r\n";
}

std::string format_row(const Row& row, OutputFormat format) {
    const char* status = row.ok ? "ok" : "failed";
    if (format == OutputFormat::Csv) {
        return csv_field(row.path) + ',' + status + ',' + std::to_string(row.http_status) + ',' +
               csv_field(row.answer) + ',' + csv_field(row.error) + ',' + std::to_string(row.attempts) + ',' +
               std::to_string(row.ms) + "\r\n";
    }
    nlohmann::ordered_json json;
    json["path"] = row.path;
    json["status"] = status;
    json["http_status"] = row.http_status;
    json["answer"] = row.answer;
    json["error"] = row.error;
    json["attempts"] = row.attempts;
    json["ms"] = row.ms;
    // Bytes that are not UTF-8 (a Latin-1 file name, a binary answer) become
    // U+FFFD rather than an exception.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool read_prior_rows(std::string_view content, OutputFormat format, std::vector<PriorRow>& rows, std::string& error) {
    rows.clear();
    return format == OutputFormat::Csv ? read_csv(content, rows, error) : read_jsonl(content, rows, error);
}

}  // namespace dictra_cli
