// What a local recording is sent as: by its bytes (FFmpeg's reading of
// them), as it is when the service takes it so, else converted; and what
// --voice-format and --convert never make of it. The recordings are written
// by hand or with libsndfile's writers, not by the reading side.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "send_plan.h"

namespace {

std::string le16(std::uint16_t v) { return {char(v & 0xFF), char(v >> 8)}; }

std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

// A RIFF/WAVE file: `before_fmt` (whole chunks), a "fmt " chunk with this
// body, and the data.
std::string riff_wave(const std::string& fmt_body, const std::string& data, const std::string& before_fmt = "") {
    const std::string chunks = before_fmt + "fmt " + le32(static_cast<std::uint32_t>(fmt_body.size())) + fmt_body +
                               "data" + le32(static_cast<std::uint32_t>(data.size())) + data;
    return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks;
}

// A plain 16-bit PCM WAV (WAVE_FORMAT_PCM) of a half second of silence.
std::string pcm16_wav(unsigned rate, unsigned channels, const std::string& before_fmt = "") {
    const std::string fmt = le16(1) + le16(static_cast<std::uint16_t>(channels)) + le32(rate) +
                            le32(rate * 2 * channels) + le16(static_cast<std::uint16_t>(2 * channels)) + le16(16);
    return riff_wave(fmt, std::string(rate / 2 * 2 * channels, '\0'), before_fmt);
}

// An ID3v2 tag of `body_size` bytes of padding (its size is synchsafe: 7 bits a byte).
std::string id3(std::size_t body_size) {
    std::string h("ID3\x04\x00\x00", 6);
    for (int shift = 21; shift >= 0; shift -= 7) h += char(body_size >> shift & 0x7F);
    return h + std::string(body_size, '\0');
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Half a second of a 440 Hz tone in any format libsndfile writes.
bool write_with_sndfile(const std::string& path, int format, int rate, int channels) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    std::vector<double> frames(static_cast<std::size_t>(rate / 2 * channels));
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = 0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i / channels) / rate);
    const sf_count_t wrote = sf_writef_double(file, frames.data(), rate / 2);
    return sf_close(file) == 0 && wrote == rate / 2;
}

std::string mp3_bytes(const std::string& scratch, int rate) {
    if (!write_with_sndfile(scratch, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, rate, 1)) return "";
    std::string bytes = read_file(scratch);
    std::remove(scratch.c_str());
    return bytes;
}

std::string temp_path(const std::string& name) {
    return ::testing::TempDir() + "/plan-" + std::to_string(::getpid()) + "-" + name;
}

using Maker = std::function<bool(const std::string& path)>;

Maker bytes(std::function<std::string()> make) {
    return [make](const std::string& path) { return write_file(path, make()); };
}

Maker with_sndfile(int format, int rate, int channels) {
    return [=](const std::string& path) { return write_with_sndfile(path, format, rate, channels); };
}

struct RecordingCase {
    const char* name;
    Maker make;
    const char* as_is;    // the label it is sent as it is with, nullptr when converted
    const char* engine;   // as sent
    const char* source;   // what it is converted from (the source column)
    const char* refused;  // with --convert never, how the refusal names it
};

void PrintTo(const RecordingCase& c, std::ostream* os) { *os << c.name; }

class PlanRecording : public ::testing::TestWithParam<RecordingCase> {};

TEST_P(PlanRecording, AsItIsOnlyInTheServicesFormElseConverted) {
    const RecordingCase& c = GetParam();
    const std::string path = temp_path(c.name);
    ASSERT_TRUE(c.make(path)) << "the recording was not made: " << sf_strerror(nullptr);
    const dictra_cli::Entry entry{path, false, {}, {}};

    dictra_cli::SendPlan plan;
    dictra_cli::Refusal refusal;
    ASSERT_TRUE(dictra_cli::plan_entry(entry, dictra_cli::PlanOptions{}, plan, refusal)) << refusal.message;
    EXPECT_EQ(plan.convert, c.as_is == nullptr);
    EXPECT_FALSE(plan.split);
    EXPECT_EQ(plan.settings.engine, c.engine);
    EXPECT_EQ(plan.settings.source, "1");
    EXPECT_EQ(plan.settings.format, c.as_is ? c.as_is : "wav");
    EXPECT_EQ(plan.source, c.as_is ? "as is" : c.source);

    dictra_cli::PlanOptions never;
    never.convert = "never";
    dictra_cli::SendPlan unconverted;
    const bool sent = dictra_cli::plan_entry(entry, never, unconverted, refusal);
    EXPECT_EQ(sent, c.as_is != nullptr) << refusal.message;
    if (!sent) {
        EXPECT_EQ(refusal.kind, "UnsupportedAudio");
        EXPECT_EQ(refusal.message, std::string(c.refused) +
                                       ": the service takes 16-bit mono PCM WAV or MP3 at 8000 or 16000 Hz; "
                                       "use --convert auto");
    }
    std::remove(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Recordings, PlanRecording,
    ::testing::Values(
        RecordingCase{"plain_16k_mono", bytes([] { return pcm16_wav(16000, 1); }), "wav", "16k", "", ""},
        // The header's chunks are walked: a large one, or one of odd size
        // (padded to even), before "fmt ".
        RecordingCase{"plain_8k_after_a_large_chunk",
                      bytes([] { return pcm16_wav(8000, 1, "JUNK" + le32(10000) + std::string(10000, '\0')); }), "wav",
                      "8k", "", ""},
        RecordingCase{"plain_8k_after_an_odd_chunk",
                      bytes([] { return pcm16_wav(8000, 1, "abcd" + le32(3) + std::string("abc\0", 4)); }), "wav", "8k",
                      "", ""},
        RecordingCase{"stereo_16k", bytes([] { return pcm16_wav(16000, 2); }), nullptr, "16k",
                      "wav 16000 Hz 2 ch 16-bit", "wav 16000 Hz, 2 channels, 16-bit"},
        RecordingCase{"extensible_16k_mono", with_sndfile(SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 16000, 1), nullptr, "16k",
                      "wav 16000 Hz 1 ch 16-bit", "wav 16000 Hz, 1 channel, 16-bit, WAVE_FORMAT_EXTENSIBLE"},
        RecordingCase{"rf64_16k_mono", with_sndfile(SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 16000, 1), nullptr, "16k",
                      "wav 16000 Hz 1 ch 16-bit", "wav 16000 Hz, 1 channel, 16-bit"},
        RecordingCase{"float_8k_mono", with_sndfile(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1), nullptr, "8k",
                      "wav 8000 Hz 1 ch 32-bit float", "wav 8000 Hz, 1 channel, 32-bit float"},
        RecordingCase{"mp3_16k", with_sndfile(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 16000, 1), "mp3", "16k", "",
                      ""},
        // Cover art: the frames begin far past the first bytes.
        RecordingCase{"mp3_8k_behind_a_large_id3_tag",
                      bytes([] { return id3(200 * 1024) + mp3_bytes(temp_path("tagged.mp3"), 8000); }), "mp3", "8k", "",
                      ""},
        // MP3 frames in a WAV (WAVE_FORMAT_MPEGLAYER3): neither the service's
        // WAV nor its MP3.
        RecordingCase{"mp3_inside_a_wav", bytes([] {
                          const std::string fmt = le16(0x55) + le16(1) + le32(16000) + le32(2000) + le16(1) + le16(0);
                          return riff_wave(fmt, mp3_bytes(temp_path("inner.mp3"), 16000));
                      }),
                      nullptr, "16k", "mp3 16000 Hz 1 ch", "mp3 16000 Hz, 1 channel"}),
    [](const ::testing::TestParamInfo<RecordingCase>& info) { return std::string(info.param.name); });

// A real 8 kHz mono 16-bit WAV behind an .mp3 name, and a text file, and
// what each setting makes of them.
TEST(PlanEntry, TheBytesDecideAndALabelSendsAsItIs) {
    const std::string wav = temp_path("named_mp3_but_wav.mp3");
    const std::string text = temp_path("notes.wav");
    ASSERT_TRUE(write_file(wav, pcm16_wav(8000, 1)));
    ASSERT_TRUE(write_file(text, "not a recording\n"));
    struct Case {
        const std::string& path;
        dictra_cli::PlanOptions options;
        bool ok;
        bool convert;
        const char* engine;
        const char* format;
        const char* error;  // kind: message (its start)
    };
    for (const Case& c : {
             Case{wav, {"auto", "auto", "auto"}, true, false, "8k", "wav", ""},
             Case{wav, {"8k", "auto", "never"}, true, false, "8k", "wav", ""},
             Case{wav, {"16k", "auto", "auto"}, true, true, "16k", "wav", ""},
             Case{wav,
                  {"16k", "auto", "never"},
                  false,
                  false,
                  "",
                  "",
                  "UnsupportedAudio: wav 8000 Hz, 1 channel, 16-bit: the service takes 16-bit mono PCM WAV or MP3 at "
                  "8000 or 16000 Hz (16k: 16000 Hz); use --convert auto"},
             // Labelled by the user: as it is, the engine read from it unless given.
             Case{wav, {"16k", "mp3", "auto"}, true, false, "16k", "mp3", ""},
             Case{wav, {"auto", "mp3", "auto"}, true, false, "8k", "mp3", ""},
             Case{text,
                  {"auto", "auto", "auto"},
                  false,
                  false,
                  "",
                  "",
                  "NotAudio: not a recording dictra can read: unknown format"},
             Case{text, {"8k", "wav", "auto"}, true, false, "8k", "wav", ""},
             Case{text,
                  {"auto", "wav", "auto"},
                  false,
                  false,
                  "",
                  "",
                  "NotAudio: no sample rate in the recording's header (give --engine)"},
         }) {
        SCOPED_TRACE(c.path + " " + c.options.engine + "/" + c.options.voice_format + "/" + c.options.convert);
        dictra_cli::SendPlan plan;
        dictra_cli::Refusal refusal;
        EXPECT_EQ(dictra_cli::plan_entry(dictra_cli::Entry{c.path, false, {}, {}}, c.options, plan, refusal), c.ok)
            << refusal.message;
        if (!c.ok) {
            EXPECT_EQ(refusal.kind + ": " + refusal.message, c.error);
            continue;
        }
        EXPECT_EQ(plan.convert, c.convert);
        EXPECT_EQ(plan.settings.engine, c.engine);
        EXPECT_EQ(plan.settings.format, c.format);
        EXPECT_EQ(plan.settings.source, "1");
        EXPECT_EQ(plan.source, c.convert ? "wav 8000 Hz 1 ch 16-bit" : "as is");
    }
    std::remove(wav.c_str());
    std::remove(text.c_str());
}

TEST(PlanEntry, MissingFilesAndSpecialFilesFailAtOnce) {
    dictra_cli::SendPlan plan;
    dictra_cli::Refusal refusal;
    EXPECT_FALSE(dictra_cli::plan_entry(dictra_cli::Entry{::testing::TempDir() + "/no-such.wav", false, {}, {}}, {},
                                        plan, refusal));
    EXPECT_EQ(refusal.kind, "FileError");
    EXPECT_NE(refusal.message.find("No such file"), std::string::npos);

    // A FIFO with no writer would block an ordinary open for good.
    const std::string fifo = temp_path("fifo.wav");
    std::remove(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const auto& options : {dictra_cli::PlanOptions{}, dictra_cli::PlanOptions{"8k", "wav", "auto"}}) {
        EXPECT_FALSE(dictra_cli::plan_entry(dictra_cli::Entry{fifo, false, {}, {}}, options, plan, refusal));
        EXPECT_EQ(refusal.kind, "FileError");
        EXPECT_NE(refusal.message.find("not a regular file"), std::string::npos) << refusal.message;
    }
    EXPECT_FALSE(dictra_cli::plan_entry(dictra_cli::Entry{"/dev/zero", false, {}, {}}, {}, plan, refusal));
    EXPECT_NE(refusal.message.find("not a regular file"), std::string::npos) << refusal.message;
    std::remove(fifo.c_str());
}

}  // namespace
