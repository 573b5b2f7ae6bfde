// Format and engine detection from a recording's first bytes, and the
// settings an entry is sent with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include "detect.h"
#include "send_plan.h"

namespace {

using dictra_cli::AudioFormat;

std::string le32(std::uint32_t v) {
    return {char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24 & 0xFF)};
}

// A canonical PCM WAV header (RIFF, "fmt " of 16 bytes, "data"), optionally
// with a LIST chunk of odd size before "fmt " (padded to even, as RIFF wants).
std::string wav_header(std::uint32_t rate, bool list_first = false) {
    std::string fmt = "fmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(rate) + le32(rate * 2) +
                      std::string("\x02\x00\x10\x00", 4);
    std::string list = list_first ? "LIST" + le32(3) + std::string("abc\0", 4) : "";
    return "RIFF" + le32(36) + "WAVE" + list + fmt + "data" + le32(0);
}

std::string id3(std::size_t body_size) {
    // Synchsafe size: 7 bits per byte.
    std::string h("ID3\x04\x00\x00", 6);
    for (int shift = 21; shift >= 0; shift -= 7) h += char(body_size >> shift & 0x7F);
    return h + std::string(body_size, '\0');
}

// "fLaC", then a STREAMINFO block header and body (rate in 20 bits at byte 18).
std::string flac_head(std::uint32_t rate) {
    std::string h = "fLaC" + std::string("\x00\x00\x00\x22", 4) + std::string(34, '\0');
    h[18] = char(rate >> 12 & 0xFF);
    h[19] = char(rate >> 4 & 0xFF);
    h[20] = char((rate & 0x0F) << 4);
    return h;
}

// One Ogg page header with a single segment, then the first packet's start.
std::string ogg_head(const std::string& packet) {
    std::string h = "OggS" + std::string(22, '\0');
    h += char(1);                                      // one segment
    h += char(static_cast<char>(packet.size() + 20));  // its length
    return h + packet + std::string(20, '\0');
}

struct SniffCase {
    const char* name;
    std::string head;
    AudioFormat format;
    unsigned rate;
};

class SniffHead : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffHead, FormatAndRate) {
    const auto sniffed = dictra_cli::sniff_head(GetParam().head);
    EXPECT_EQ(sniffed.format, GetParam().format);
    EXPECT_EQ(sniffed.sample_rate, GetParam().rate);
}

// MPEG frame headers: FF Fx, then bitrate/rate bits. FB = MPEG-1 layer III,
// F3 = MPEG-2 layer III, E3 = MPEG-2.5 layer III; third byte 0x90 = bitrate
// index 9 and rate index 0, 0x98 = rate index 2, 0x58 = bitrate 5, rate 2.
INSTANTIATE_TEST_SUITE_P(
    Table, SniffHead,
    ::testing::Values(
        SniffCase{"wav_8k", wav_header(8000), AudioFormat::Wav, 8000},
        SniffCase{"wav_16k", wav_header(16000), AudioFormat::Wav, 16000},
        SniffCase{"wav_44k_list_chunk_first", wav_header(44100, true), AudioFormat::Wav, 44100},
        SniffCase{"wav_without_fmt", "RIFF" + le32(4) + "WAVE", AudioFormat::Wav, 0},
        SniffCase{"rf64_48k", "RF64" + wav_header(48000).substr(4), AudioFormat::Wav, 48000},
        SniffCase{"riff_but_not_wave", "RIFF" + le32(4) + "AVI LIST", AudioFormat::Unknown, 0},
        SniffCase{"mpeg1_44100", std::string("\xFF\xFB\x90\x64", 4), AudioFormat::Mp3, 44100},
        SniffCase{"mpeg1_32000", std::string("\xFF\xFB\x98\x64", 4), AudioFormat::Mp3, 32000},
        SniffCase{"mpeg2_16000", std::string("\xFF\xF3\x58\xC4", 4), AudioFormat::Mp3, 16000},
        SniffCase{"mpeg25_8000", std::string("\xFF\xE3\x58\xC4", 4), AudioFormat::Mp3, 8000},
        SniffCase{"id3_then_frame", id3(20) + std::string("\xFF\xF3\x58\xC4", 4), AudioFormat::Mp3, 16000},
        SniffCase{"id3_padding_then_frame", id3(5) + std::string(7, '\0') + std::string("\xFF\xFB\x90\x64", 4),
                  AudioFormat::Mp3, 44100},
        SniffCase{"reserved_version", std::string("\xFF\xEB\x90\x64", 4), AudioFormat::Unknown, 0},
        SniffCase{"bad_bitrate", std::string("\xFF\xFB\xF0\x64", 4), AudioFormat::Unknown, 0},
        SniffCase{"reserved_rate", std::string("\xFF\xFB\x9C\x64", 4), AudioFormat::Unknown, 0},
        SniffCase{"flac_44100", flac_head(44100), AudioFormat::Flac, 44100},
        SniffCase{"flac_96000", flac_head(96000), AudioFormat::Flac, 96000},
        SniffCase{"ogg_vorbis", ogg_head(std::string("\x01vorbis", 7)), AudioFormat::OggVorbis, 0},
        SniffCase{"ogg_opus", ogg_head("OpusHead"), AudioFormat::OggOpus, 0},
        SniffCase{"ogg_other_codec",
                  ogg_head("\x7f"
                           "FLAC"),
                  AudioFormat::Unknown, 0},
        SniffCase{"text", "not audio at all\n", AudioFormat::Unknown, 0},
        SniffCase{"empty", "", AudioFormat::Unknown, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SniffFile, FramesAfterAnId3TagLargerThanTheHead) {
    const std::string path = ::testing::TempDir() + "/big_tag.mp3";
    {
        std::ofstream out(path, std::ios::binary);
        out << id3(200 * 1024) << std::string("\xFF\xE3\x58\xC4", 4) << std::string(100, '\x55');
    }
    dictra_cli::Sniffed sniffed;
    std::string reason;
    ASSERT_TRUE(dictra_cli::sniff_file(path, sniffed, reason)) << reason;
    EXPECT_EQ(sniffed.format, AudioFormat::Mp3);
    EXPECT_EQ(sniffed.sample_rate, 8000u);
    std::remove(path.c_str());
}

TEST(SniffFile, FmtChunkAfterALargeChunk) {
    const std::string path = ::testing::TempDir() + "/late_fmt.wav";
    {
        std::ofstream out(path, std::ios::binary);
        const std::string header = wav_header(8000);
        out << header.substr(0, 12) << "JUNK" << le32(10000) << std::string(10000, '\0') << header.substr(12);
    }
    dictra_cli::Sniffed sniffed;
    std::string reason;
    ASSERT_TRUE(dictra_cli::sniff_file(path, sniffed, reason)) << reason;
    EXPECT_EQ(sniffed.format, AudioFormat::Wav);
    EXPECT_EQ(sniffed.sample_rate, 8000u);
    std::remove(path.c_str());
}

// A real 8 kHz mono 16-bit WAV behind an .mp3 name, and what each setting
// makes of it.
TEST(PlanEntry, TheBytesDecideAndTheServiceFormGoesAsItIs) {
    const std::string path = ::testing::TempDir() + "/named_mp3_but_wav.mp3";
    {
        std::string samples(1600, '\0');
        std::string header = wav_header(8000);
        header.replace(header.size() - 4, 4, le32(static_cast<std::uint32_t>(samples.size())));
        std::ofstream out(path, std::ios::binary);
        out << header << samples;
    }
    struct Case {
        dictra_cli::PlanOptions options;
        bool ok;
        bool convert;
        const char* engine;
        const char* format;
        const char* error_start;
    };
    for (const Case& c : {
             Case{{"auto", "auto", "auto"}, true, false, "8k", "wav", ""},
             Case{{"8k", "auto", "never"}, true, false, "8k", "wav", ""},
             Case{{"16k", "auto", "auto"}, true, true, "16k", "wav", ""},
             Case{{"16k", "auto", "never"}, false, false, "", "", "wav 8000 Hz, 1 channel, 16-bit: the service"},
             Case{{"16k", "mp3", "auto"}, true, false, "16k", "mp3", ""},  // labelled by the user: as it is
         }) {
        SCOPED_TRACE(c.options.engine + "/" + c.options.voice_format + "/" + c.options.convert);
        dictra_cli::SendPlan plan;
        dictra_cli::Refusal refusal;
        EXPECT_EQ(dictra_cli::plan_entry(dictra_cli::Entry{path, false, {}, {}}, c.options, plan, refusal), c.ok)
            << refusal.message;
        if (!c.ok) {
            EXPECT_EQ(refusal.kind, "UnsupportedAudio");
            EXPECT_EQ(refusal.message.rfind(c.error_start, 0), 0u) << refusal.message;
            EXPECT_NE(refusal.message.find("use --convert auto"), std::string::npos);
            continue;
        }
        EXPECT_EQ(plan.convert, c.convert);
        EXPECT_EQ(plan.settings.engine, c.engine);
        EXPECT_EQ(plan.settings.format, c.format);
        EXPECT_EQ(plan.settings.source, "1");
        EXPECT_EQ(plan.source, c.convert ? "wav 8000 Hz 1 ch 16-bit" : "as is");
    }
    std::remove(path.c_str());
}

TEST(PlanEntry, MissingFilesAndSpecialFilesFailAtOnce) {
    dictra_cli::SendPlan plan;
    dictra_cli::Refusal refusal;
    EXPECT_FALSE(dictra_cli::plan_entry(dictra_cli::Entry{::testing::TempDir() + "/no-such.wav", false, {}, {}}, {},
                                        plan, refusal));
    EXPECT_EQ(refusal.kind, "FileError");
    EXPECT_NE(refusal.message.find("No such file"), std::string::npos);

    // A FIFO with no writer would block an ordinary open for good.
    const std::string fifo = ::testing::TempDir() + "/dictra-fifo.wav";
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

TEST(EngineForRate, EightKilohertzAndBelowIs8k) {
    EXPECT_STREQ(dictra_cli::engine_for_rate(6000), "8k");
    EXPECT_STREQ(dictra_cli::engine_for_rate(8000), "8k");
    EXPECT_STREQ(dictra_cli::engine_for_rate(8001), "16k");
    EXPECT_STREQ(dictra_cli::engine_for_rate(44100), "16k");
}

TEST(SettingsForUrl, FormatFromThePathsExtension) {
    struct Case {
        const char* url;
        const char* format;  // nullptr: refused
    };
    const Case cases[] = {
        {"https://h/a/b.wav", "wav"},
        {"https://h/a/B.MP3", "mp3"},
        {"http://h/x.Wav?sig=abc.mp3", "wav"},
        {"https://h/x.mp3#t=3", "mp3"},
        {"https://h/x.ogg", nullptr},
        {"https://h.wav", nullptr},  // the host is not the path
        {"https://h/wav", nullptr},
    };
    for (const auto& c : cases) {
        dictra_cli::SendSettings s;
        dictra_cli::Refusal refusal;
        const bool ok = dictra_cli::settings_for_url(c.url, "auto", "auto", s, refusal);
        EXPECT_EQ(ok, c.format != nullptr) << c.url;
        if (ok) {
            EXPECT_EQ(s.format, c.format) << c.url;
            EXPECT_EQ(s.engine, "16k") << c.url;
            EXPECT_EQ(s.source, "0") << c.url;
        }
    }
    dictra_cli::SendSettings s;
    dictra_cli::Refusal refusal;
    ASSERT_TRUE(dictra_cli::settings_for_url("https://h/stream", "8k", "mp3", s, refusal));
    EXPECT_EQ(s.engine, "8k");
    EXPECT_EQ(s.format, "mp3");
}

}  // namespace
