// The segment table: its header, RFC 4180 quoting and the guard against
// spreadsheet formulas, and the whole table read back by Python's csv.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "ombrel_dictra/segment_table.h"
#include "subtitle_read_back.h"
#include "temp_dir.h"

namespace {

using ombrel_dictra::audio::Segment;
using ombrel_dictra::audio::segment_table_header;
using ombrel_dictra::audio::segment_table_row;

// One segment and its expected outcome in two forms: row is compared byte for byte with what the
// code under test writes, fields with what Python's csv finds in those bytes. A new case must keep
// the two in step.
struct Case {
    const char* name;
    std::string path;
    Segment segment;
    std::string row;
    std::vector<std::string> fields;  // what a CSV reader finds in row
};

// The times are fixed, so 1500 and 9000 stand in every expected row. The defaults describe a
// segment answered at the first attempt and not cut by force, which gives the columns
// "ok,,1,false".
Segment segment(std::string text, bool ok = true, std::string error = "", int attempts = 1, bool forced = false) {
    Segment s;
    s.start_ms = 1500;
    s.end_ms = 9000;
    s.text = std::move(text);
    s.ok = ok;
    s.error = std::move(error);
    s.attempts = attempts;
    s.forced = forced;
    return s;
}

// Both tests below use these cases. A field with a comma, a quote, a line feed or a carriage
// return is put in quotes and its own quotes are doubled. A text or error that begins with =, +, -
// or @ gets an apostrophe in front, and that happens before the quoting: =HYPERLINK("x","y") has
// the apostrophe inside the outer quotes. The apostrophe is part of the data, so fields expects it
// too. A = further inside, as in a=b, changes nothing.
std::vector<Case> cases() {
    return {
        {"plain",
         "a.wav",
         segment("hello world"),
         "a.wav,1500,9000,hello world,ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "hello world", "ok", "", "1", "false"}},
        {"comma and quotes",
         "a.wav",
         segment("say \"hi\", then"),
         "a.wav,1500,9000,\"say \"\"hi\"\", then\",ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "say \"hi\", then", "ok", "", "1", "false"}},
        {"line feed",
         "a.wav",
         segment("one\ntwo"),
         "a.wav,1500,9000,\"one\ntwo\",ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "one\ntwo", "ok", "", "1", "false"}},
        {"carriage return",
         "a.wav",
         segment("one\rtwo"),
         "a.wav,1500,9000,\"one\rtwo\",ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "one\rtwo", "ok", "", "1", "false"}},
        {"formula =",
         "a.wav",
         segment("=1+1"),
         "a.wav,1500,9000,'=1+1,ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "'=1+1", "ok", "", "1", "false"}},
        {"formula +",
         "a.wav",
         segment("+1"),
         "a.wav,1500,9000,'+1,ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "'+1", "ok", "", "1", "false"}},
        {"formula -",
         "a.wav",
         segment("-5 degrees"),
         "a.wav,1500,9000,'-5 degrees,ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "'-5 degrees", "ok", "", "1", "false"}},
        {"formula @",
         "a.wav",
         segment("@SUM(A1)"),
         "a.wav,1500,9000,'@SUM(A1),ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "'@SUM(A1)", "ok", "", "1", "false"}},
        {"formula, quoted",
         "a.wav",
         segment("=HYPERLINK(\"x\",\"y\")"),
         "a.wav,1500,9000,\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\",ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "'=HYPERLINK(\"x\",\"y\")", "ok", "", "1", "false"}},
        {"= inside",
         "a.wav",
         segment("a=b"),
         "a.wav,1500,9000,a=b,ok,,1,false\r\n",
         {"a.wav", "1500", "9000", "a=b", "ok", "", "1", "false"}},
        {"UTF-8",
         "caf\u00e9.wav",
         segment("na\u00efve \u65e5\u672c\u8a9e"),
         "caf\u00e9.wav,1500,9000,na\u00efve \u65e5\u672c\u8a9e,ok,,1,false\r\n",
         {"caf\u00e9.wav", "1500", "9000", "na\u00efve \u65e5\u672c\u8a9e", "ok", "", "1", "false"}},
        {"failed, forced",
         "a.wav",
         segment("", false, "network: timed out, twice", 3, true),
         "a.wav,1500,9000,,failed,\"network: timed out, twice\",3,true\r\n",
         {"a.wav", "1500", "9000", "", "failed", "network: timed out, twice", "3", "true"}},
        {"error as formula",
         "a.wav",
         segment("", false, "-1 from the service"),
         "a.wav,1500,9000,,failed,'-1 from the service,1,false\r\n",
         {"a.wav", "1500", "9000", "", "failed", "'-1 from the service", "1", "false"}},
        // The path stays the file's name, quoted only.
        {"path",
         "dir,x/\"=a\".wav",
         segment("x"),
         "\"dir,x/\"\"=a\"\".wav\",1500,9000,x,ok,,1,false\r\n",
         {"dir,x/\"=a\".wav", "1500", "9000", "x", "ok", "", "1", "false"}},
        {"path as formula",
         "=a.wav",
         segment("x"),
         "=a.wav,1500,9000,x,ok,,1,false\r\n",
         {"=a.wav", "1500", "9000", "x", "ok", "", "1", "false"}},
    };
}

// Compares exact bytes, which reading back cannot do: a CSV reader would accept needless quotes or
// a bare line feed at the end of a row, while here the header and each row must end in CR LF.
TEST(SegmentTable, Rows) {
    EXPECT_EQ(segment_table_header(), "path,start_ms,end_ms,text,status,error,attempts,forced\r\n");
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(segment_table_row(c.path, c.segment), c.row);
    }
}

TEST(SegmentTable, ReadBackByPythonsCsv) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::string table = segment_table_header();
    nlohmann::json expected = nlohmann::json::array();
    // The braces become one nested JSON array of eight strings, so the header is expected as the
    // first record, in the same shape as the rows after it.
    expected.push_back({"path", "start_ms", "end_ms", "text", "status", "error", "attempts", "forced"});
    for (const Case& c : cases()) {
        // Nothing is put between rows, since each brings its own CR LF. Having the cases in one
        // table also shows that the raw line feed and carriage return inside quotes do not end a
        // record: that would shift the rows after them.
        table += segment_table_row(c.path, c.segment);
        expected.push_back(c.fields);
    }
    // Stops here if the write fails, because reading back would then report a confusing second
    // failure.
    ASSERT_TRUE(ombrel_test::write_file(dir.path() / "segments.csv", table));
    EXPECT_EQ(subtitle_test::read_back("csv", dir.path() / "segments.csv"), expected);
}

}  // namespace
