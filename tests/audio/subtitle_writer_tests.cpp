// SubtitleWriter: times, line breaking, cue splitting and ordering, escapes.
// Every file these tests make is also read back as cues by read_cues, which
// fails the test on a cue with no length, an overlap, a blank line in a
// cue's text or a "-->" outside its time line.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "ombrel_dictra/subtitles.h"

namespace {

using ombrel_dictra::audio::CueSettings;
using ombrel_dictra::audio::Segment;
using ombrel_dictra::audio::SubtitleFormat;
using ombrel_dictra::audio::SubtitleWriter;
using Lines = std::vector<std::string>;

// One cue as it stands in the file. WebVTT escapes are not undone, so a > in the text is found
// here as &gt;.
struct Cue {
    long long start_ms = 0, end_ms = 0;
    Lines lines;
};

// Leaves ok at its default, which the tests count on to mean a segment that was answered.
Segment segment(long long start_ms, long long end_ms, std::string text) {
    Segment s;
    s.start_ms = start_ms;
    s.end_ms = end_ms;
    s.text = std::move(text);
    return s;
}

// Keeps its text on purpose: when no cue comes out, the reason is that ok is false and not that
// there was nothing to show.
Segment failed(long long start_ms, long long end_ms, std::string text) {
    Segment s = segment(start_ms, end_ms, std::move(text));
    s.ok = false;
    s.error = "network: timed out";
    return s;
}

// Reads a time into milliseconds: "01:00:00,010" gives ((1 * 60 + 0) * 60 + 0) * 1000 + 10 =
// 3600010. sscanf does not count %n among its results, hence 5 for six targets. Comparing used
// with the size refuses trailing characters, and the minimum of 12 characters refuses missing
// zeros, while hours may have more than two digits. A bad time fails the test but still returns a
// number, so callers go on.
long long read_time(const std::string& text, char separator) {
    long long h = 0, m = 0, s = 0, ms = 0;
    char sep = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%lld:%2lld:%2lld%c%3lld%n", &h, &m, &s, &sep, &ms, &used) != 5 || sep != separator ||
        used != static_cast<int>(text.size()) || text.size() < 12 || m > 59 || s > 59) {
        ADD_FAILURE() << "not a time: " << text;
    }
    return ((h * 60 + m) * 60 + s) * 1000 + ms;
}

// The cues of a whole file: blocks parted by one blank line, each an SRT
// number (from 1, in turn) or nothing for WebVTT, a time line, text lines.
std::vector<Cue> read_cues(const std::string& file, SubtitleFormat format) {
    std::string body = file;
    if (format == SubtitleFormat::WebVtt) {
        EXPECT_EQ(body.rfind("WEBVTT\n\n", 0), 0u) << file;
        // "WEBVTT" and its two line feeds are 8 characters; what is left has the same block
        // structure as SRT, apart from the cue numbers.
        body.erase(0, 8);
    }
    std::vector<Cue> cues;
    const char separator = format == SubtitleFormat::Srt ? ',' : '.';
    long long previous_end = 0;
    std::size_t at = 0;
    while (at < body.size()) {
        const std::size_t end = body.find("\n\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "a cue without its blank line: " << body.substr(at);
            break;
        }
        // Takes the first of the two line feeds and leaves out the second, so getline sees the
        // last text line ended and no empty line after it. The next block starts past both. A
        // blank line inside a cue's text would therefore end its block early, and the rest would
        // be read as a new block and fail on its number or time line.
        std::istringstream block(body.substr(at, end + 1 - at));
        at = end + 2;
        std::string line;
        if (format == SubtitleFormat::Srt) {
            std::getline(block, line);
            // The count of cues read so far, plus one, is the number due, so a skipped or repeated
            // number fails.
            EXPECT_EQ(line, std::to_string(cues.size() + 1));
        }
        std::getline(block, line);
        const std::size_t arrow = line.find(" --> ");
        if (arrow == std::string::npos) {
            ADD_FAILURE() << "not a time line: " << line;
            break;
        }
        Cue cue;
        cue.start_ms = read_time(line.substr(0, arrow), separator);
        // 5 is the length of " --> ".
        cue.end_ms = read_time(line.substr(arrow + 5), separator);
        while (std::getline(block, line)) {
            EXPECT_FALSE(line.empty()) << "a blank line in a cue";
            EXPECT_EQ(line.find("-->"), std::string::npos) << line;
            cue.lines.push_back(line);
        }
        EXPECT_FALSE(cue.lines.empty()) << "a cue with no text";
        EXPECT_LT(cue.start_ms, cue.end_ms) << "a cue with no length";
        // A cue may start exactly where the one before ended; touching cues are not an overlap.
        EXPECT_GE(cue.start_ms, previous_end) << "cues overlap";
        previous_end = cue.end_ms;
        cues.push_back(std::move(cue));
    }
    return cues;
}

// A file is the header followed by what add returns for each segment, with no closing call. One
// writer must serve the whole file, because it carries the cue number and the end of the last cue
// from one add to the next.
std::string write(const std::vector<Segment>& segments, SubtitleFormat format, CueSettings settings = {}) {
    SubtitleWriter writer(format, settings);
    std::string file = writer.header();
    for (const Segment& s : segments) file += writer.add(s);
    return file;
}

// Settings come before the format here, the other way round from write, so that most tests can
// leave the format out. Going through read_cues applies its checks to whatever the caller
// compares.
std::vector<Cue> cues_of(const std::vector<Segment>& segments, CueSettings settings = {},
                         SubtitleFormat format = SubtitleFormat::Srt) {
    return read_cues(write(segments, format, settings), format);
}

// Keeps the lines grouped by cue, so that {{"aaa", "bbb"}, {"ccc"}} is told apart from three lines
// in a single cue.
std::vector<Lines> lines_of(const std::vector<Cue>& cues) {
    std::vector<Lines> out;
    for (const Cue& cue : cues) out.push_back(cue.lines);
    return out;
}

// Flattens the cues to start, end, start, end, which lets a table row show at a glance where one
// cue meets the next.
std::vector<long long> times_of(const std::vector<Cue>& cues) {
    std::vector<long long> out;
    for (const Cue& cue : cues) {
        out.push_back(cue.start_ms);
        out.push_back(cue.end_ms);
    }
    return out;
}

// Pins the carry from one unit to the next and the growth of the hours past two digits: 3600000000
// ms is 1000 hours. Every call uses a new writer, so the SRT number stays 1 and no earlier cue can
// move the start.
TEST(SubtitleWriter, TimesInBothFormats) {
    struct Case {
        long long start_ms, end_ms;
        const char* srt;
        const char* vtt;
    };
    const Case cases[] = {
        {0, 1, "00:00:00,000 --> 00:00:00,001", "00:00:00.000 --> 00:00:00.001"},
        {59999, 60000, "00:00:59,999 --> 00:01:00,000", "00:00:59.999 --> 00:01:00.000"},
        {3599999, 3600000, "00:59:59,999 --> 01:00:00,000", "00:59:59.999 --> 01:00:00.000"},
        {36000000, 36061001, "10:00:00,000 --> 10:01:01,001", "10:00:00.000 --> 10:01:01.001"},
        {359999999, 360000000, "99:59:59,999 --> 100:00:00,000", "99:59:59.999 --> 100:00:00.000"},
        {3600000000, 3600000010, "1000:00:00,000 --> 1000:00:00,010", "1000:00:00.000 --> 1000:00:00.010"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.srt);
        EXPECT_EQ(SubtitleWriter(SubtitleFormat::Srt).add(segment(c.start_ms, c.end_ms, "word")),
                  std::string("1\n") + c.srt + "\nword\n\n");
        EXPECT_EQ(SubtitleWriter(SubtitleFormat::WebVtt).add(segment(c.start_ms, c.end_ms, "word")),
                  std::string(c.vtt) + "\nword\n\n");
    }
}

TEST(SubtitleWriter, WholeFiles) {
    // "one two" and "three four": 7 and 10 of 17 characters of 2000 ms.
    const std::vector<Segment> segments = {segment(0, 1500, "Hello"), failed(1500, 2000, "lost"),
                                           segment(2000, 4000, "one two three four")};
    // Ten characters a line and one line a cue split the last segment in two. The space at the
    // break is not counted, hence 17 characters and not 18. 2000 * 7 / 17 is 823.5, cut to 823, so
    // the first part ends at 2823 and the second takes the rest. The failed segment uses up no
    // number: the cue after it is 2.
    const CueSettings settings{10, 1};
    EXPECT_EQ(write(segments, SubtitleFormat::Srt, settings),
              "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n"
              "2\n00:00:02,000 --> 00:00:02,823\none two\n\n"
              "3\n00:00:02,823 --> 00:00:04,000\nthree four\n\n");
    EXPECT_EQ(write(segments, SubtitleFormat::WebVtt, settings),
              "WEBVTT\n\n"
              "00:00:00.000 --> 00:00:01.500\nHello\n\n"
              "00:00:02.000 --> 00:00:02.823\none two\n\n"
              "00:00:02.823 --> 00:00:04.000\nthree four\n\n");
    EXPECT_EQ(SubtitleWriter(SubtitleFormat::Srt).header(), "");
}

// The settings are characters a line, then lines a cue; the cases named for 42 and 43 characters
// fix the default line length. A word longer than a line starts on a line of its own and is cut at
// the limit, and its tail can share a line with the next word: with {4, 2}, "xy abcdefghij z"
// gives xy, abcd, efgh, "ij z". Runs of white space and control characters become one space and
// vanish at the ends, but a no-break space stays within its word. A byte that is not valid UTF-8
// becomes U+FFFD.
TEST(SubtitleWriter, BreaksLinesAtSpacesCountingCodePoints) {
    struct Case {
        const char* name;
        std::string text;
        CueSettings settings;
        std::vector<Lines> cues;
    };
    // 20 characters, a space and 21 more make exactly 42, the longest line the default settings
    // allow.
    const std::string a20(20, 'a'), b21(21, 'b');
    const Case cases[] = {
        {"fits", "hello world", {}, {{"hello world"}}},
        {"exactly 42", a20 + " " + b21, {}, {{a20 + " " + b21}}},
        {"43 wraps", a20 + " " + b21 + " c", {}, {{a20 + " " + b21, "c"}}},
        {"greedy", "aaa bbb ccc ddd", {7, 2}, {{"aaa bbb", "ccc ddd"}}},
        {"third line starts a cue", "aaa bbb ccc", {3, 2}, {{"aaa", "bbb"}, {"ccc"}}},
        {"white space and blank lines", "  a\n\nb\t\tc \r\n d\v\f\x01 ", {}, {{"a b c d"}}},
        {"Unicode separators", "a\u2028b\u2029c\u0085d\u3000e", {}, {{"a b c d e"}}},
        {"no-break space holds", "ab\u00a0cd ef", {5, 2}, {{"ab\u00a0cd", "ef"}}},
        {"long word", "abcdefghij", {4, 2}, {{"abcd", "efgh"}, {"ij"}}},
        {"long word between words", "xy abcdefghij z", {4, 2}, {{"xy", "abcd"}, {"efgh", "ij z"}}},
        // 10 code points in 12 bytes: one line when counted right.
        {"accents",
         "na\u00efve caf\u00e9 \u65e5\u672c\u8a9e",
         {10, 2},
         {{"na\u00efve caf\u00e9", "\u65e5\u672c\u8a9e"}}},
        {"CJK cut by character",
         "\u65e5\u672c\u8a9e\u65e5\u672c\u8a9e",
         {4, 2},
         {{"\u65e5\u672c\u8a9e\u65e5", "\u672c\u8a9e"}}},
        {"4-byte characters", "\U0001F600\U0001F600\U0001F600", {2, 1}, {{"\U0001F600\U0001F600"}, {"\U0001F600"}}},
        {"one line a cue", "a b c", {1, 1}, {{"a"}, {"b"}, {"c"}}},
        {"zero limits count as one", "ab", {0, 0}, {{"a"}, {"b"}}},
        {"not UTF-8", "caf\xC3 x\xFFy", {}, {{"caf\uFFFD x\uFFFDy"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(cues_of({segment(0, 100000, c.text)}, c.settings)), c.cues);
    }
}

TEST(SubtitleWriter, SegmentsWithoutCues) {
    const Segment cases[] = {failed(0, 1000, "words"), segment(0, 1000, ""), segment(0, 1000, " \n\n\t\r\n ")};
    for (const Segment& s : cases) {
        SCOPED_TRACE(s.text);
        // The skipped segment covers 0 to 1000 and the next one starts at 500, inside it. Had the
        // skipped one moved the writer's last end to 1000, the start of 500 would come out later.
        SubtitleWriter writer(SubtitleFormat::Srt);
        EXPECT_EQ(writer.add(s), "");
        // Neither numbers nor times move on.
        EXPECT_EQ(writer.add(segment(500, 1000, "next")), "1\n00:00:00,500 --> 00:00:01,000\nnext\n\n");
    }
}

// Times of a segment split into several cues: in proportion to characters
// (code points), each cue at least 1 ms.
TEST(SubtitleWriter, DividesASegmentsTimeByCharacters) {
    // Worked shares: "aaaa bbbb cccc dddd ee" with {9, 2} has 9 + 9 characters in the first cue
    // and 2 in the second, so 3000 * 18 / 20 puts the border at 2700. For "a bbbbbbbbbb" in 5 ms
    // the first share is 5 * 1 / 11, which cuts to 0 and is raised to 1. Where the segment is
    // shorter than 1 ms a cue, the cues run past its end: three cues in 2 ms end at 3.
    struct Case {
        const char* name;
        Segment segment;
        CueSettings settings;
        std::vector<long long> times;  // start, end of each cue
    };
    const Case cases[] = {
        {"9 to 1", segment(0, 10000, "aaaaaaaaa b"), {9, 1}, {0, 9000, 9000, 10000}},
        {"equal quarters",
         segment(1000, 2000, "aa bb cc dd"),
         {2, 1},
         {1000, 1250, 1250, 1500, 1500, 1750, 1750, 2000}},
        {"two lines a cue", segment(0, 3000, "aaaa bbbb cccc dddd ee"), {9, 2}, {0, 2700, 2700, 3000}},
        {"code points, not bytes", segment(0, 4000, "\u00e9\u00e9\u00e9 a"), {3, 1}, {0, 3000, 3000, 4000}},
        {"a short cue keeps 1 ms", segment(0, 5, "a bbbbbbbbbb"), {10, 1}, {0, 1, 1, 5}},
        {"a short last cue keeps 1 ms", segment(0, 5, "aaaaaaaaaa b"), {10, 1}, {0, 4, 4, 5}},
        {"less than 1 ms a cue", segment(0, 2, "a b c"), {1, 1}, {0, 1, 1, 2, 2, 3}},
        {"no length", segment(3000, 3000, "a b"), {1, 1}, {3000, 3001, 3001, 3002}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(times_of(cues_of({c.segment}, c.settings)), c.times);
    }
}

// A start before 0 or before the last cue's end is moved up to it, and an end not after the start
// becomes start + 1. So 2000 to 3000 after a cue ending at 10000 becomes 10000 to 10001. The move
// comes before the split: "ee ff" from 3000 to 5000 is pushed to 4000, and its two cues share the
// 1000 ms that remain. A later start is kept, gap included.
TEST(SubtitleWriter, KeepsCuesInOrderWhenSegmentsOverlap) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::vector<long long> times;
    };
    const Case cases[] = {
        {"touching", {segment(0, 1000, "a"), segment(1000, 2000, "b")}, {0, 1000, 1000, 2000}},
        {"gap kept", {segment(0, 1000, "a"), segment(5000, 6000, "b")}, {0, 1000, 5000, 6000}},
        {"overlap starts at the previous end",
         {segment(0, 5000, "a"), segment(4000, 8000, "b")},
         {0, 5000, 5000, 8000}},
        {"inside the previous", {segment(0, 10000, "a"), segment(2000, 3000, "b")}, {0, 10000, 10000, 10001}},
        {"before 0", {segment(-500, 1000, "a")}, {0, 1000}},
        {"ends before it starts", {segment(2000, 1000, "a"), segment(2000, 3000, "b")}, {2000, 2001, 2001, 3000}},
        {"split segment overlapped",
         {segment(0, 4000, "aa bb cc dd"), segment(3000, 5000, "ee ff")},
         {0, 1000, 1000, 2000, 2000, 3000, 3000, 4000, 4000, 4500, 4500, 5000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Two characters a line and one line a cue make every word in these cases a cue of its
        // own.
        EXPECT_EQ(times_of(cues_of(c.segments, {2, 1})), c.times);
    }
}

// A "-->" in the text could be taken for a time line. SRT has no escape for it, so a run of two or
// more hyphens before > shrinks to "->"; WebVTT escapes &, < and > instead. Escaping follows line
// breaking: "ab-->cd" at three characters a line is cut into "ab-", "->c" and "d", and the > is
// written as &gt; afterwards, so no escape is split between lines.
TEST(SubtitleWriter, TextThatWouldBreakTheFile) {
    struct Case {
        SubtitleFormat format;
        std::string text;
        CueSettings settings;
        std::vector<Lines> cues;
    };
    const Case cases[] = {
        {SubtitleFormat::Srt, "a --> b", {}, {{"a -> b"}}},
        {SubtitleFormat::Srt, "x--->y ---->", {}, {{"x->y ->"}}},
        {SubtitleFormat::Srt, "one\n\ntwo\r\n\r\nthree", {}, {{"one two three"}}},
        {SubtitleFormat::WebVtt, "a --> b", {}, {{"a --&gt; b"}}},
        {SubtitleFormat::WebVtt, "Tom & Jerry <3 >", {}, {{"Tom &amp; Jerry &lt;3 &gt;"}}},
        {SubtitleFormat::WebVtt, "one\n\ntwo", {}, {{"one two"}}},
        // Escapes are not counted: five characters still fit a line of five.
        {SubtitleFormat::WebVtt, "&&&&& x", {5, 2}, {{"&amp;&amp;&amp;&amp;&amp;", "x"}}},
        {SubtitleFormat::WebVtt, "ab-->cd", {3, 2}, {{"ab-", "-&gt;c"}, {"d"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lines_of(cues_of({segment(0, 1000, c.text)}, c.settings, c.format)), c.cues);
    }
}

}  // namespace
