// Format and engine detection from a recording's first bytes, and the
// settings an entry is sent with.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "detect.h"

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

TEST(SettingsForFile, EngineFollowsTheRateAndTheFormatTheBytes) {
    const std::string path = ::testing::TempDir() + "/named_mp3_but_wav.mp3";
    {
        std::ofstream out(path, std::ios::binary);
        out << wav_header(8000);
    }
    dictra_cli::SendSettings s;
    dictra_cli::Refusal refusal;
    ASSERT_TRUE(dictra_cli::settings_for_file(path, "auto", "auto", s, refusal));
    EXPECT_EQ(s.engine, "8k");
    EXPECT_EQ(s.format, "wav");  // the bytes, not the name
    EXPECT_EQ(s.source, "1");
    ASSERT_TRUE(dictra_cli::settings_for_file(path, "16k", "mp3", s, refusal));
    EXPECT_EQ(s.engine, "16k");
    EXPECT_EQ(s.format, "mp3");
    std::remove(path.c_str());

    EXPECT_FALSE(dictra_cli::settings_for_file(::testing::TempDir() + "/no-such.wav", "auto", "auto", s, refusal));
    EXPECT_EQ(refusal.kind, "FileError");
    EXPECT_NE(refusal.message.find("No such file"), std::string::npos);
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
