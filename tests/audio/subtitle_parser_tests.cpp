// Files of SubtitleWriter read back by parsers this project did not write:
// python3-srt for SRT, python3-webvtt for WebVTT (through read_subtitles.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files.h"
#include "ombrel_dictra/subtitles.h"
#include "subtitle_read_back.h"
#include "temp_dir.h"

namespace {

using nlohmann::json;
using ombrel_dictra::audio::CueSettings;
using ombrel_dictra::audio::Segment;
using ombrel_dictra::audio::SubtitleFormat;
using ombrel_dictra::audio::SubtitleWriter;

Segment segment(long long start_ms, long long end_ms, std::string text, bool ok = true) {
    Segment s;
    s.start_ms = start_ms;
    s.end_ms = end_ms;
    s.text = std::move(text);
    s.ok = ok;
    return s;
}

// A long segment in two cues, UTF-8, an overlap, the characters each format
// must escape, a failed segment, hours past 99 and a blank line.
const std::vector<Segment>& recording() {
    static const std::vector<Segment> segments = {
        segment(0, 1500, "Hello, world."),
        segment(1500, 9000, "the quick brown fox jumps over the lazy dog again"),
        segment(8000, 12000, "na\u00efve caf\u00e9 \u65e5\u672c\u8a9e --> <b>&"),
        segment(12000, 13000, "lost", false),
        segment(360000000, 360001234, "late"),
        segment(360002000, 360003000, "one\n\ntwo"),
    };
    return segments;
}

const CueSettings kSettings{16, 2};

std::string write(SubtitleFormat format) {
    SubtitleWriter writer(format, kSettings);
    std::string file = writer.header();
    for (const Segment& s : recording()) file += writer.add(s);
    return file;
}

json cue(long long start_ms, long long end_ms, std::vector<std::string> lines) {
    return {{"start_ms", start_ms}, {"end_ms", end_ms}, {"lines", lines}};
}

// The second segment: 29 and 17 of its 46 characters; the third starts
// where the second ended.
TEST(SubtitleFiles, SrtReadByPythonSrt) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(ombrel_test::write_file(dir.path() / "out.srt", write(SubtitleFormat::Srt)));
    json expected = json::array({
        cue(0, 1500, {"Hello, world."}),
        cue(1500, 6228, {"the quick brown", "fox jumps over"}),
        cue(6228, 9000, {"the lazy dog", "again"}),
        cue(9000, 12000, {"na\u00efve caf\u00e9 \u65e5\u672c\u8a9e", "-> <b>&"}),
        cue(360000000, 360001234, {"late"}),
        cue(360002000, 360003000, {"one two"}),
    });
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i]["index"] = i + 1;
    EXPECT_EQ(subtitle_test::read_back("srt", dir.path() / "out.srt"), expected);
}

TEST(SubtitleFiles, WebVttReadByPythonWebvtt) {
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(ombrel_test::write_file(dir.path() / "out.vtt", write(SubtitleFormat::WebVtt)));
    json expected = json::array({
        cue(0, 1500, {"Hello, world."}),
        cue(1500, 6228, {"the quick brown", "fox jumps over"}),
        cue(6228, 9000, {"the lazy dog", "again"}),
        cue(9000, 12000, {"na\u00efve caf\u00e9 \u65e5\u672c\u8a9e", "--&gt; &lt;b&gt;&amp;"}),
        cue(360000000, 360001234, {"late"}),
        cue(360002000, 360003000, {"one two"}),
    });
    // What a player shows: the references resolved to the text as given.
    for (json& c : expected) {
        std::string shown;
        for (const json& line : c["lines"]) shown += (shown.empty() ? "" : "\n") + line.get<std::string>();
        c["shown"] = shown;
    }
    expected[3]["shown"] = "na\u00efve caf\u00e9 \u65e5\u672c\u8a9e\n--> <b>&";
    EXPECT_EQ(subtitle_test::read_back("vtt", dir.path() / "out.vtt"), expected);
}

}  // namespace
