// Temporary folders, files and body draining for the streamed-body tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "internal/streamed_body.h"

namespace streaming_test {

namespace fs = std::filesystem;

// The body's read size in streamed_body.cpp: the file sizes under test sit
// around its multiples.
constexpr std::size_t kChunk = 3 * (std::size_t{1} << 19);

// Owns one uniquely named folder and removes it with its contents at the end of its scope. If
// mkdtemp fails, path() is empty and the destructor removes nothing.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "streaming-XXXXXX").string();
        if (::mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The default mode replaces the file; std::ios::app adds to its end instead. Binary is always set.
inline void write_file(const fs::path& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc) {
    std::ofstream out(path, std::ios::binary | mode);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so the check below also catches a write that fails only
    // then.
    out.close();
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// The generator is taken by reference and moves on with each byte, so successive calls differ
// while the same seed repeats the whole run.
inline std::string random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    return bytes;
}

// Everything read() gives until it returns 0, asking next_n() for each size.
inline std::string drain(ombrel_dictra::internal::StreamedFileBody& body, const std::function<std::size_t()>& next_n) {
    std::string all;
    std::vector<char> buffer;
    for (;;) {
        const std::size_t n = next_n();
        buffer.resize(n);
        const std::size_t got = body.read(buffer.data(), n);
        EXPECT_LE(got, n);
        // A 0 from read() is the only way out, so next_n() must not return 0: that leaves no room
        // to read and would end the drain early.
        if (got == 0) return all;
        all.append(buffer.data(), got);
    }
}

// Reads with the same n each time; n must be above 0.
inline std::string drain(ombrel_dictra::internal::StreamedFileBody& body, std::size_t n) {
    return drain(body, [n] { return n; });
}

}  // namespace streaming_test
