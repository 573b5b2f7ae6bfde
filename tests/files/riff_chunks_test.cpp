// The RIFF/WAVE chunk walk over hand-made headers, whose offsets are known
// by construction: the fmt chunk's format tag and the data chunk's end, read
// alike from memory and from a file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "files.h"
#include "ombrel_files/byte_source.h"
#include "ombrel_files/riff_chunks.h"
#include "ombrel_files/unique_fd.h"
#include "temp_dir.h"

namespace {

namespace files = ombrel_dictra::files;

std::string le(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// A chunk: its id, size field and payload (padded to an even length).
std::string chunk(const char* id, const std::string& payload) {
    std::string c = id + le(static_cast<std::uint32_t>(payload.size()), 4) + payload;
    if (payload.size() % 2) c += '\0';
    return c;
}
std::string chunk_claiming(const char* id, std::uint32_t size, const std::string& payload) {
    return id + le(size, 4) + payload;
}

// A 16-byte fmt chunk with this tag (mono, 16 kHz, 16-bit).
std::string fmt(unsigned tag) {
    return chunk("fmt ", le(tag, 2) + le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2));
}

std::string riff(const std::string& chunks, const char* magic = "RIFF", const char* form = "WAVE") {
    return magic + le(static_cast<std::uint32_t>(4 + chunks.size()), 4) + form + chunks;
}

std::string junk_chunks(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += chunk("JUNK", "pad!");
    return out;
}

struct RiffCase {
    const char* name;
    std::string bytes;
    bool riff_wave;
    unsigned tag;
    std::int64_t data_end;
};

void PrintTo(const RiffCase& c, std::ostream* os) { *os << c.name; }

const std::string kData = chunk("data", "abcd");  // 12 bytes

// Offsets: the header is 12 bytes, a 16-byte fmt chunk 24, a JUNK chunk 12.
const RiffCase kCases[] = {
    {"pcm", riff(fmt(1) + kData), true, 1, 12 + 24 + 12},
    {"float", riff(fmt(3) + kData), true, 3, 48},
    {"extensible", riff(chunk("fmt ", le(0xFFFE, 2) + std::string(38, '\0')) + kData), true, 0xFFFE, 12 + 48 + 12},
    // An odd-sized chunk is padded: a walk that forgot it would miss fmt.
    {"odd_chunk_before_fmt", riff(chunk("LIST", "abcde") + fmt(1) + kData), true, 1, 12 + 14 + 24 + 12},
    {"fmt_as_the_64th_chunk", riff(junk_chunks(63) + fmt(1) + kData), true, 1, -1},
    {"fmt_as_the_65th_chunk", riff(junk_chunks(64) + fmt(1) + kData), true, 0, -1},
    {"data_before_fmt", riff(kData + fmt(1)), true, 1, 24},
    {"fmt_too_short_for_a_tag", riff(chunk("fmt ", "x") + kData), true, 0, 12 + 10 + 12},
    {"fmt_cut_after_its_header", riff("") + "fmt " + le(16, 4), true, 0, -1},
    {"no_data_chunk", riff(fmt(1)), true, 1, -1},
    {"data_size_0", riff(fmt(1) + chunk("data", "")), true, 1, -1},
    {"data_size_unknown", riff(fmt(1) + chunk_claiming("data", 0xFFFFFFFFu, "abcd")), true, 1, -1},
    // The header's end, not the file's: this one was cut short.
    {"data_claims_more_than_there_is", riff(fmt(1) + chunk_claiming("data", 1000, "abcd")), true, 1,
     12 + 24 + 8 + 1000},
    {"rf64", riff(fmt(1) + kData, "RF64"), false, 0, -1},
    {"riff_of_another_form", riff(fmt(1) + kData, "RIFF", "AVI "), false, 0, -1},
    {"header_cut_short", riff("").substr(0, 11), false, 0, -1},
    {"empty", "", false, 0, -1},
};

class RiffChunks : public ::testing::TestWithParam<RiffCase> {};

TEST_P(RiffChunks, FormatTagAndDataEndFromMemoryAndFromAFile) {
    const RiffCase& c = GetParam();
    ombrel_test::TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(ombrel_test::write_file(dir.path() / "clip.wav", c.bytes));
    files::UniqueFd fd(::open((dir.path() / "clip.wav").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    const files::BytesInMemory memory(c.bytes);
    const files::BytesOfFile file(fd.get(), c.bytes.size());
    for (const files::ByteSource* source :
         {static_cast<const files::ByteSource*>(&memory), static_cast<const files::ByteSource*>(&file)}) {
        SCOPED_TRACE(source == &memory ? "in memory" : "from the file");
        EXPECT_EQ(files::is_riff_wave(*source), c.riff_wave);
        EXPECT_EQ(files::wave_format_tag(*source), c.tag);
        EXPECT_EQ(files::wave_data_end(*source), c.data_end);
    }
}

INSTANTIATE_TEST_SUITE_P(Headers, RiffChunks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RiffCase>& info) { return std::string(info.param.name); });

TEST(RiffChunksFind, GivesTheChunksHeaderOffsetAndItsSize) {
    const std::string bytes = riff(chunk("LIST", "abcde") + fmt(1) + kData);
    const files::BytesInMemory memory(bytes);
    const auto data = files::find_riff_chunk(memory, "data");
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->offset, 12u + 14 + 24);
    EXPECT_EQ(data->size, 4u);
    EXPECT_EQ(bytes.substr(data->offset, 4), "data");
    EXPECT_FALSE(files::find_riff_chunk(memory, "fact").has_value());
}

}  // namespace
