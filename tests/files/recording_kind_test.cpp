// What sniff_recording says of recordings ffmpeg makes (ffprobe confirming
// what each one is), and the MP3 rule's edges on a real layer III stream cut
// where ffprobe says its frames lie. Every case is read from memory and
// from a file, which must agree.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "ombrel_files/byte_source.h"
#include "ombrel_files/recording_kind.h"
#include "ombrel_files/unique_fd.h"
#include "process.h"
#include "temp_dir.h"

namespace {

namespace files = ombrel_dictra::files;
namespace fs = std::filesystem;
using files::RecordingKind;

const char* kind_name(RecordingKind kind) {
    switch (kind) {
        case RecordingKind::Wav:
            return "Wav";
        case RecordingKind::Mp3:
            return "Mp3";
        case RecordingKind::Ogg:
            return "Ogg";
        case RecordingKind::Flac:
            return "Flac";
        default:
            return "Unknown";
    }
}

std::string run_tool(const std::vector<std::string>& argv) {
    // The limit only ends a hung tool; these take well under a second.
    const ombrel_test::ProgramResult run =
        ombrel_test::run_program(argv, ombrel_test::current_environment(), fs::temp_directory_path(), 120);
    EXPECT_TRUE(run.started && !run.timed_out && run.exit_status == 0) << argv[0] << ": " << run.err;
    return run.out;
}

// Half a second of a 440 Hz tone, encoded by ffmpeg with these arguments.
std::string make_recording(const fs::path& file, const std::vector<std::string>& codec) {
    std::vector<std::string> argv{OMBREL_TEST_FFMPEG,
                                  "-nostdin",
                                  "-loglevel",
                                  "error",
                                  "-y",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=frequency=440:sample_rate=16000:duration=0.5"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(file.string());
    run_tool(argv);
    return ombrel_test::read_file(file);
}

// ffprobe's "container,codec" for the file's first stream.
std::string ffprobe_kind(const fs::path& file) {
    std::string out = run_tool({OMBREL_TEST_FFPROBE, "-v", "error", "-show_entries", "format=format_name",
                                "-show_entries", "stream=codec_name", "-of", "csv=p=0", file.string()});
    std::istringstream lines(out);
    std::string codec, container;
    std::getline(lines, codec);
    std::getline(lines, container);
    return container + "," + codec;
}

// An ID3v2.4 tag of `body` zero bytes (its size is synchsafe: 7 bits a byte).
std::string id3_tag(std::size_t body, unsigned char flags = 0) {
    std::string tag("ID3\x04\x00", 5);
    tag += static_cast<char>(flags);
    for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((body >> shift) & 0x7F);
    return tag + std::string(body, '\0');
}

// The kind from memory, checked against the kind from a file of the same bytes.
RecordingKind sniff_both(const std::string& bytes) {
    ombrel_test::TempDir dir;
    EXPECT_TRUE(dir.ok());
    EXPECT_TRUE(ombrel_test::write_file(dir.path() / "clip", bytes));
    files::UniqueFd fd(::open((dir.path() / "clip").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_GE(fd.get(), 0);
    const RecordingKind in_memory = files::sniff_recording(files::BytesInMemory(bytes)).kind;
    const RecordingKind from_file = files::sniff_recording(files::BytesOfFile(fd.get(), bytes.size())).kind;
    EXPECT_EQ(kind_name(from_file), std::string(kind_name(in_memory))) << "the file and the memory disagree";
    EXPECT_EQ(files::is_mpeg_layer3_stream(files::BytesInMemory(bytes)), in_memory == RecordingKind::Mp3);
    return in_memory;
}

struct MadeCase {
    const char* name;
    std::vector<std::string> codec;  // ffmpeg's output arguments
    const char* extension;
    const char* ffprobe;         // "container,codec" as ffprobe names them
    std::size_t id3_before = 0;  // bytes of an ID3v2 tag put in front
    RecordingKind kind;
};

void PrintTo(const MadeCase& c, std::ostream* os) { *os << c.name; }

const MadeCase kMade[] = {
    {"wav_pcm16", {"-c:a", "pcm_s16le"}, "wav", "wav,pcm_s16le", 0, RecordingKind::Wav},
    {"wav_float", {"-c:a", "pcm_f32le"}, "wav", "wav,pcm_f32le", 0, RecordingKind::Wav},
    // RF64 keeps its sizes in another chunk: a RIFF reader cannot take it.
    {"rf64", {"-c:a", "pcm_s16le", "-rf64", "always"}, "wav", "wav,pcm_s16le", 0, RecordingKind::Unknown},
    // MPEG-2.5, 2 and 1: the service's 8 and 16 kHz, and the common 44.1 kHz.
    {"mp3_8k", {"-c:a", "libmp3lame", "-ar", "8000"}, "mp3", "mp3,mp3", 0, RecordingKind::Mp3},
    {"mp3_16k", {"-c:a", "libmp3lame", "-ar", "16000"}, "mp3", "mp3,mp3", 0, RecordingKind::Mp3},
    {"mp3_44k", {"-c:a", "libmp3lame", "-ar", "44100"}, "mp3", "mp3,mp3", 0, RecordingKind::Mp3},
    {"mp3_without_tag_or_info_frame",
     {"-c:a", "libmp3lame", "-ar", "16000", "-id3v2_version", "0", "-write_xing", "0"},
     "mp3",
     "mp3,mp3",
     0,
     RecordingKind::Mp3},
    {"mp3_behind_a_200k_tag",
     {"-c:a", "libmp3lame", "-ar", "16000", "-id3v2_version", "0"},
     "mp3",
     "mp3,mp3",
     200 * 1024,
     RecordingKind::Mp3},
    // Layer II is not MP3, whatever the container is called.
    {"mp2", {"-c:a", "mp2", "-ar", "16000"}, "mp2", "mp3,mp2", 0, RecordingKind::Unknown},
    {"ogg_opus", {"-c:a", "libopus"}, "ogg", "ogg,opus", 0, RecordingKind::Ogg},
    {"flac", {"-c:a", "flac"}, "flac", "flac,flac", 0, RecordingKind::Flac},
    {"flac_behind_a_tag", {"-c:a", "flac"}, "flac", "flac,flac", 4096, RecordingKind::Flac},
};

class MadeRecordings : public ::testing::TestWithParam<MadeCase> {};

TEST_P(MadeRecordings, AreWhatFfprobeSays) {
    const MadeCase& c = GetParam();
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    const fs::path file = dir.path() / (std::string("clip.") + c.extension);
    std::string bytes = make_recording(file, c.codec);
    ASSERT_FALSE(bytes.empty());
    if (c.id3_before > 0) {
        bytes = id3_tag(c.id3_before) + bytes;
        ASSERT_TRUE(ombrel_test::write_file(file, bytes));
    }
    ASSERT_EQ(ffprobe_kind(file), c.ffprobe) << "the fixture is not what it should be";
    EXPECT_STREQ(kind_name(sniff_both(bytes)), kind_name(c.kind));
}

INSTANTIATE_TEST_SUITE_P(Ffmpeg, MadeRecordings, ::testing::ValuesIn(kMade),
                         [](const ::testing::TestParamInfo<MadeCase>& info) { return std::string(info.param.name); });

// A 16 kHz MPEG-2 layer III stream without tag or info frame, and where
// ffprobe says its first two frames lie.
class Mp3Edges : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        const fs::path file = dir_.path() / "plain.mp3";
        stream_ =
            make_recording(file, {"-c:a", "libmp3lame", "-ar", "16000", "-id3v2_version", "0", "-write_xing", "0"});
        std::istringstream packets(run_tool(
            {OMBREL_TEST_FFPROBE, "-v", "error", "-show_entries", "packet=pos,size", "-of", "csv=p=0", file.string()}));
        std::string line;
        while (std::getline(packets, line) && frames_.size() < 2) {
            std::size_t size = 0, pos = 0;
            char comma = 0;
            std::istringstream fields(line);
            ASSERT_TRUE(fields >> size >> comma >> pos) << line;
            frames_.push_back({pos, size});
        }
        ASSERT_EQ(frames_.size(), 2u);
        ASSERT_EQ(frames_[0].pos, 0u);
        ASSERT_EQ(frames_[1].pos, frames_[0].size) << "the frames follow one another";
    }

    std::string first_frame() const { return stream_.substr(0, frames_[0].size); }

    struct Frame {
        std::size_t pos;
        std::size_t size;
    };
    ombrel_test::TempDir dir_;
    std::string stream_;
    std::vector<Frame> frames_;
};

TEST_F(Mp3Edges, AWholeFrameAloneOrCutInsideTheNextHeaderIsMp3) {
    EXPECT_STREQ(kind_name(sniff_both(first_frame())), "Mp3");
    EXPECT_STREQ(kind_name(sniff_both(stream_.substr(0, frames_[0].size + 3))), "Mp3");
    EXPECT_STREQ(kind_name(sniff_both(stream_.substr(0, frames_[0].size - 1))), "Unknown");
    EXPECT_STREQ(kind_name(sniff_both(stream_.substr(0, 3))), "Unknown");
}

TEST_F(Mp3Edges, TheSecondFrameMustMatchTheFirst) {
    EXPECT_STREQ(kind_name(sniff_both(first_frame() + std::string(64, 'x'))), "Unknown");
    std::string other_rate = stream_;
    other_rate[frames_[1].pos + 2] = static_cast<char>(other_rate[frames_[1].pos + 2] ^ 0x04);  // 16 -> 22.05 kHz
    EXPECT_STREQ(kind_name(sniff_both(other_rate)), "Unknown");
    std::string other_version = stream_;
    other_version[frames_[1].pos + 1] = static_cast<char>(other_version[frames_[1].pos + 1] | 0x08);  // MPEG-1
    EXPECT_STREQ(kind_name(sniff_both(other_version)), "Unknown");
}

TEST_F(Mp3Edges, HeadersOutsideLayerThreeAreNotMp3) {
    struct Change {
        const char* name;
        std::size_t byte;
        unsigned char clear, set;
    };
    const Change changes[] = {
        {"layer_ii", 1, 0x06, 0x04},      {"layer_i", 1, 0x06, 0x06},      {"reserved_version", 1, 0x18, 0x08},
        {"free_bit_rate", 2, 0xF0, 0x00}, {"bad_bit_rate", 2, 0xF0, 0xF0}, {"reserved_sample_rate", 2, 0x0C, 0x0C},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        std::string bytes = stream_;
        for (const Frame& frame : frames_) {
            auto& b = reinterpret_cast<unsigned char&>(bytes[frame.pos + change.byte]);
            b = static_cast<unsigned char>((b & ~change.clear) | change.set);
        }
        EXPECT_STREQ(kind_name(sniff_both(bytes)), "Unknown");
    }
}

TEST_F(Mp3Edges, TagsAndZeroPaddingBeforeTheFramesAreSkipped) {
    EXPECT_STREQ(kind_name(sniff_both(std::string(5000, '\0') + stream_)), "Mp3");
    EXPECT_STREQ(kind_name(sniff_both(id3_tag(300) + std::string(700, '\0') + stream_)), "Mp3");
    // A footer (flag 0x10) repeats the header after the tag.
    const std::string footer = std::string("3DI\x04\x00\x10", 6) + id3_tag(300).substr(6, 4);
    EXPECT_STREQ(kind_name(sniff_both(id3_tag(300, 0x10) + footer + stream_)), "Mp3");
    EXPECT_STREQ(kind_name(sniff_both(id3_tag(300) + footer + stream_)), "Unknown");
    // A size that is not synchsafe marks a damaged tag.
    std::string damaged = id3_tag(300) + stream_;
    damaged[9] = static_cast<char>(damaged[9] | 0x80);
    EXPECT_STREQ(kind_name(sniff_both(damaged)), "Unknown");
    // A tag that claims more than the file holds.
    EXPECT_STREQ(kind_name(sniff_both(id3_tag(300).substr(0, 200))), "Unknown");
}

TEST(RecordingKindOther, WavStaysWavAndNoiseIsNothing) {
    std::string noise(8000, '\0');
    std::mt19937 random(1234);
    for (char& c : noise) c = static_cast<char>(random());
    EXPECT_STREQ(kind_name(sniff_both(noise)), "Unknown");
    EXPECT_STREQ(kind_name(sniff_both("")), "Unknown");
    EXPECT_STREQ(kind_name(sniff_both(std::string(4096, '\0'))), "Unknown");
    const std::string wav = std::string("RIFF\x24\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00", 22);
    const files::RecordingSniff sniff = files::sniff_recording(files::BytesInMemory(wav));
    EXPECT_EQ(sniff.kind, RecordingKind::Wav);
    EXPECT_EQ(sniff.wave_format_tag, 1u);
}

}  // namespace
