// Rows as JSON lines and CSV, and reading a previous run's rows back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "row_format.h"

namespace {

using dictra_cli::OutputFormat;
using dictra_cli::Row;

// Checks the JSON, CSV and plain text forms of a row, and the reader that takes an earlier run's
// rows back. Most reader tests format rows made by this helper, cut or join the resulting text,
// and pass it to read_prior_rows. The reader drops an unfinished last record once a complete row
// stands before it, but refuses other malformed content. The helper makes two kinds of row: ok
// with status 200 after one attempt, or failed with 503 after four; the columns from engine to
// text keep their defaults.
Row sample(const std::string& path, bool ok, const std::string& answer) {
    Row row;
    row.path = path;
    row.ok = ok;
    row.http_status = ok ? 200 : 503;
    row.answer = answer;
    row.error = ok ? "" : "HTTPStatus: HTTP 503";
    row.attempts = ok ? 1 : 4;
    row.ms = 12;
    return row;
}

TEST(CsvField, Rfc4180Quoting) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Only a comma, a double quote, a CR or an LF calls for quotes, and a quote inside is doubled;
    // a space or an empty field stays bare.
    for (const Case c :
         {Case{"plain", "plain"}, Case{"", ""}, Case{"a,b", "\"a,b\""}, Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
          Case{"two\nlines", "\"two\nlines\""}, Case{"cr\r", "\"cr\r\""}, Case{"sp ace", "sp ace"}}) {
        EXPECT_EQ(dictra_cli::csv_field(c.in), c.out) << c.in;
    }
}

TEST(FormatRow, JsonLineHasTheColumnsInOrderAndOneLineEnding) {
    const std::string line =
        dictra_cli::format_row(sample("dir/a \"b\".wav", false, "{\"x\":\n1}"), OutputFormat::Jsonl);
    ASSERT_EQ(line.back(), '\n');
    // The answer holds a raw newline. Finding the first newline at the very end proves that it was
    // escaped, so one row stays one line and the reader can split on line endings.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.rfind("{\"path\":", 0), 0u);
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["path"], "dir/a \"b\".wav");
    EXPECT_EQ(json["status"], "failed");
    EXPECT_EQ(json["http_status"], 503);
    EXPECT_EQ(json["answer"], "{\"x\":\n1}");
    EXPECT_EQ(json["error"], "HTTPStatus: HTTP 503");
    EXPECT_EQ(json["attempts"], 4);
    EXPECT_EQ(json["ms"], 12);
    std::vector<std::string> keys;
    // nlohmann::json sorts its keys, so the order in which the columns were written can only be
    // seen through ordered_json.
    const auto ordered = nlohmann::ordered_json::parse(line);
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "status", "http_status", "answer", "error", "attempts", "ms",
                                              "engine", "format", "source", "audio_ms", "text"}));
}

TEST(FormatRow, BytesThatAreNotUtf8DoNotThrow) {
    // nlohmann's dump throws on invalid UTF-8 by default, so the formatter has to ask for
    // replacement or one odd file name would end in an exception.
    const std::string line = dictra_cli::format_row(sample("caf\xe9.wav", true, "\xff\xfe"), OutputFormat::Jsonl);
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(line));
    EXPECT_EQ(parsed["path"], "caf\xEF\xBF\xBD.wav");  // U+FFFD in place of the Latin-1 byte
}

TEST(ReadPriorRows, JsonLinesWithACutLastLine) {
    const std::string a = dictra_cli::format_row(sample("a.wav", true, "A"), OutputFormat::Jsonl);
    const std::string b = dictra_cli::format_row(sample("b.wav", false, "B"), OutputFormat::Jsonl);
    const std::string c = dictra_cli::format_row(sample("c.wav", true, "C"), OutputFormat::Jsonl);
    std::vector<dictra_cli::PriorRow> rows;
    std::string error;
    // Only the newline is missing from the third row. Its JSON is complete, yet it is dropped,
    // because the line ending is what marks a row as finished.
    ASSERT_TRUE(dictra_cli::read_prior_rows(a + b + c.substr(0, c.size() - 1), OutputFormat::Jsonl, rows, error));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "a.wav");
    EXPECT_TRUE(rows[0].ok);
    EXPECT_EQ(rows[0].text, a);
    EXPECT_EQ(rows[1].path, "b.wav");
    EXPECT_FALSE(rows[1].ok);

    // Only the last line may be incomplete. A bad line that has its newline is an error, reported
    // by its number counted from 1.
    EXPECT_FALSE(dictra_cli::read_prior_rows(a + "garbage\n" + b, OutputFormat::Jsonl, rows, error));
    EXPECT_NE(error.find("line 2"), std::string::npos);
    // Empty content is a valid start with no rows, and the vector must come back empty although it
    // held two rows after the first call.
    EXPECT_TRUE(dictra_cli::read_prior_rows("", OutputFormat::Jsonl, rows, error));
    EXPECT_TRUE(rows.empty());
}

TEST(ReadPriorRows, CsvRecordsSpanningLinesAndACutLastRecord) {
    // The comma in the path and the CRLF and quotes in the answer force quoting, so this single
    // record spans two physical lines.
    const std::string a =
        dictra_cli::format_row(sample("a,1.wav", true, "line one\r\nline \"two\""), OutputFormat::Csv);
    const std::string b = dictra_cli::format_row(sample("b.wav", false, "B"), OutputFormat::Csv);
    const std::string header = dictra_cli::csv_header();
    std::vector<dictra_cli::PriorRow> rows;
    std::string error;
    // Cut inside the quoted answer: the newline there does not end the record.
    const std::string cut = a.substr(0, a.find("line \""));
    ASSERT_TRUE(dictra_cli::read_prior_rows(header + b + cut, OutputFormat::Csv, rows, error)) << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "b.wav");
    ASSERT_TRUE(dictra_cli::read_prior_rows(header + a + b, OutputFormat::Csv, rows, error)) << error;
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "a,1.wav");
    EXPECT_TRUE(rows[0].ok);
    // The text is the record exactly as format_row wrote it, with its inner line break and doubled
    // quotes, not the decoded fields.
    EXPECT_EQ(rows[0].text, a);
    EXPECT_FALSE(rows[1].ok);

    // These two end in a proper CRLF, so they cannot pass for cut records: the first has a foreign
    // header, the second only three fields under the full header.
    EXPECT_FALSE(dictra_cli::read_prior_rows("name,status\r\n", OutputFormat::Csv, rows, error));
    EXPECT_FALSE(dictra_cli::read_prior_rows(header + "a,ok,200\r\n", OutputFormat::Csv, rows, error));
    // A cut header is not something dictra finished writing: not replaced.
    EXPECT_FALSE(dictra_cli::read_prior_rows(header.substr(0, 10), OutputFormat::Csv, rows, error));
    // Rows from before the columns engine..text still resume.
    ASSERT_TRUE(
        dictra_cli::read_prior_rows("path,status,http_status,answer,error,attempts,ms\r\nold.wav,ok,200,A,,1,5\r\n",
                                    OutputFormat::Csv, rows, error))
        << error;
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].path, "old.wav");
    // The old row has seven fields and its text is widened to the present twelve: engine, format,
    // source and text are empty and audio_ms is 0. Reading it back below shows that it fits under
    // the present header.
    EXPECT_EQ(rows[0].text, "old.wav,ok,200,A,,1,5,,,,0,\r\n");
    ASSERT_TRUE(dictra_cli::read_prior_rows(header + rows[0].text, OutputFormat::Csv, rows, error)) << error;
    EXPECT_EQ(rows.size(), 1u);
}

TEST(ReadPriorRows, ContentWithoutOneCompleteRowIsNotOurs) {
    std::vector<dictra_cli::PriorRow> rows;
    std::string error;
    const std::string a = dictra_cli::format_row(sample("a.wav", true, "A"), OutputFormat::Jsonl);
    // Neither content has a finished row before its unfinished end, so it is refused instead of
    // being read as an empty run. The second is a valid row that lacks just its newline; the same
    // cut was accepted above because two complete rows came first.
    for (const std::string& content : {std::string(100, 'x'), a.substr(0, a.size() - 1)}) {
        EXPECT_FALSE(dictra_cli::read_prior_rows(content, OutputFormat::Jsonl, rows, error)) << content;
        EXPECT_NE(error.find("no complete row"), std::string::npos);
    }
}

// Latin-1, a lone continuation byte, an overlong "/", a UTF-16 surrogate, a
// cut sequence: each kept exactly through path_bytes; UTF-8 paths need none.
TEST(FormatRow, PathsThatAreNotUtf8RoundTripThroughPathBytes) {
    for (const std::string& path : {std::string("caf\xe9.wav"), std::string("\x80.wav"), std::string("\xc0\xaf.wav"),
                                    std::string("\xed\xa0\x80.wav"), std::string("cut\xe2\x82")}) {
        const std::string line = dictra_cli::format_row(sample(path, true, "A"), OutputFormat::Jsonl);
        const auto json = nlohmann::json::parse(line);
        ASSERT_TRUE(json.contains("path_bytes")) << line;
        std::vector<dictra_cli::PriorRow> rows;
        std::string error;
        ASSERT_TRUE(dictra_cli::read_prior_rows(line, OutputFormat::Jsonl, rows, error)) << error;
        ASSERT_EQ(rows.size(), 1u);
        // Invalid bytes in the path column are replaced when the row is written, so the original
        // name can only come back through path_bytes. Without it, different file names could read
        // back as the same path.
        EXPECT_EQ(rows[0].path, path);
    }
    // Two-byte and four-byte UTF-8 sequences and an empty path are all valid, so the path column
    // carries them unchanged.
    for (const std::string& path :
         {std::string("caf\xc3\xa9.wav"), std::string("\xf0\x9f\x8e\xa4 take.wav"), std::string("")}) {
        const auto json = nlohmann::json::parse(dictra_cli::format_row(sample(path, true, "A"), OutputFormat::Jsonl));
        EXPECT_FALSE(json.contains("path_bytes")) << path;
        EXPECT_EQ(json["path"], path);
    }
}

TEST(FormatRow, TxtIsPathTabTextOnOneLineForOkRowsOnly) {
    Row row = sample("dir/a\tb.wav", true, "A");
    row.text = "two\nlines\tand a tab";
    // Tabs and newlines inside the path and the text turn into spaces, which leaves exactly one
    // tab, the separator, and one newline, the end.
    EXPECT_EQ(dictra_cli::format_row(row, OutputFormat::Txt), "dir/a b.wav\ttwo lines and a tab\n");
    // The same row, now failed, yields an empty string here. Its reason comes from failure_line
    // instead, which also flattens tabs and newlines so that one failure takes one line.
    row.ok = false;
    row.error = "HTTPStatus: HTTP 400 Bad: why\nnot";
    EXPECT_EQ(dictra_cli::format_row(row, OutputFormat::Txt), "");
    EXPECT_EQ(dictra_cli::failure_line(row), "dictra: dir/a b.wav: HTTPStatus: HTTP 400 Bad: why not\n");
}

}  // namespace
