// The reader libsndfile decodes through: the head from memory, the rest
// from the file, as if it read the file itself.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "recording_reader.h"

namespace {

using dictra_cli::RecordingReader;

class RecordingReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(7);
        for (char& c : bytes_) c = static_cast<char>(rng());
        path_ = ::testing::TempDir() + "/reader_" + std::to_string(::getpid()) + ".bin";
        std::ofstream(path_, std::ios::binary).write(bytes_.data(), static_cast<std::streamsize>(bytes_.size()));
        fd_ = ::open(path_.c_str(), O_RDONLY);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        ::close(fd_);
        std::remove(path_.c_str());
    }
    std::string read(RecordingReader& reader, sf_count_t count) {
        std::string out(static_cast<std::size_t>(count), '\0');
        out.resize(static_cast<std::size_t>(RecordingReader::callbacks().read(&out[0], count, &reader)));
        return out;
    }

    std::string bytes_ = std::string(10000, '\0');
    std::string path_;
    int fd_ = -1;
};

// Reads of odd sizes that start in the head, cross its end and go on in the file.
TEST_F(RecordingReaderTest, ReadsAcrossTheHeadGiveTheFile) {
    for (const std::size_t head : {std::size_t{0}, std::size_t{100}, std::size_t{4096}, bytes_.size()}) {
        RecordingReader reader(fd_, bytes_.substr(0, head), static_cast<sf_count_t>(bytes_.size()));
        std::string whole;
        for (sf_count_t piece = 1; whole.size() < bytes_.size(); piece = piece * 3 + 1) whole += read(reader, piece);
        EXPECT_EQ(whole, bytes_) << "head of " << head;
        EXPECT_EQ(read(reader, 10), "") << "at the end";
    }
}

TEST_F(RecordingReaderTest, SeeksAsTheFileWould) {
    RecordingReader reader(fd_, bytes_.substr(0, 100), static_cast<sf_count_t>(bytes_.size()));
    const SF_VIRTUAL_IO& io = RecordingReader::callbacks();
    EXPECT_EQ(io.get_filelen(&reader), 10000);
    EXPECT_EQ(io.seek(-10, SEEK_END, &reader), 9990);
    EXPECT_EQ(read(reader, 20), bytes_.substr(9990));  // cut at the end
    EXPECT_EQ(io.seek(-9950, SEEK_CUR, &reader), 50);
    EXPECT_EQ(read(reader, 100), bytes_.substr(50, 100));  // half from the head
    EXPECT_EQ(io.tell(&reader), 150);
    EXPECT_EQ(io.seek(-1, SEEK_SET, &reader), -1);  // before the start: refused, the offset kept
    EXPECT_EQ(io.seek(-151, SEEK_CUR, &reader), -1);
    EXPECT_EQ(io.tell(&reader), 150);
    EXPECT_EQ(io.seek(0, 7, &reader), -1);
}

}  // namespace
