// Small helpers shared by the signing tests: fixture files, hex, temporary
// folders and standard-output capture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace signing_test {

namespace fs = std::filesystem;

// Gives the signing tests their fixture, hex, folder and capture helpers. Fixture rows pass from
// read_file through read_tab_lines, which decodes them with from_hex and keeps file order;
// case_names lists folders below fixture_dir, and param_name labels the tests made from them. Bad
// input is mostly reported by non-fatal expectations, so a helper carries on and still returns a
// value.
inline fs::path fixture_dir() { return fs::path(OMBREL_SIGNING_FIXTURES); }

// A file that cannot be opened is reported and gives an empty string.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns void because ASSERT_TRUE needs that. A failure leaves only this function, so the caller
// runs on unless it checks for it.
inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Takes two digits at a time, high half first: "4a" gives 4 and 10, and (4 << 4) | 10 is 74, 'J'.
// An odd last digit is reported and dropped.
inline std::string from_hex(const std::string& hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    EXPECT_EQ(hex.size() % 2, 0u) << "odd hex length: " << hex;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        EXPECT_TRUE(hi >= 0 && lo >= 0) << "bad hex: " << hex;
        out.push_back(static_cast<char>((hi << 4) | lo));
    }
    return out;
}

// The bytes are unsigned, so the shift gives an index of 0 to 15: 0xAF becomes "af".
inline std::string to_hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Lines "<a> TAB <hex b>" as (a, decoded b) pairs; with hex_first, a is hex too.
inline std::vector<std::pair<std::string, std::string>> read_tab_lines(const fs::path& path, bool hex_first) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << "no tab in line of " << path << ": " << line;
        // Without this skip, tab + 1 would wrap to 0 and the whole line would be decoded as the
        // second field.
        if (tab == std::string::npos) continue;
        const std::string first = line.substr(0, tab);
        rows.emplace_back(hex_first ? from_hex(first) : first, from_hex(line.substr(tab + 1)));
    }
    return rows;
}

// The sub-folders of a fixture folder, sorted, for parameterised tests.
inline std::vector<std::string> case_names(const char* top) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty list instead of an exception.
    for (const auto& entry : fs::directory_iterator(fixture_dir() / top, ec))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting keeps the test order the same between runs.
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique,
// which binds the names of the case folders.
inline std::string param_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

// Everything written to standard output (C and C++ streams) while f runs.
template <typename F>
std::string stdout_of(F&& f) {
    // Text still buffered from before would otherwise be flushed into the capture.
    std::cout.flush();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    std::forward<F>(f)();
    // Pushes out what f left in the buffers before the capture is read and ended.
    std::cout.flush();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A fresh folder under the test temp directory, removed with its contents.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::path(testing::TempDir()) / "ombrel-signing-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so it needs a writable buffer. On
        // failure path_ stays empty.
        if (::mkdtemp(&pattern[0]) != nullptr) path_ = pattern;
        EXPECT_FALSE(path_.empty()) << "mkdtemp failed";
    }
    ~TempDir() {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // Two copies would both remove the same folder.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace signing_test
