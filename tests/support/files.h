// Whole-file reads and writes for tests. A failure is reported to the
// running test at once, so that a set-up step cannot fail unnoticed.
#pragma once

#include <filesystem>
#include <string>

namespace ombrel_test {

namespace fs = std::filesystem;

// Creates or replaces path with bytes; false (and a test failure) when it cannot.
bool write_file(const fs::path& path, const std::string& bytes);
// Adds bytes at the end of path.
bool append_file(const fs::path& path, const std::string& bytes);
// The whole file; "" and a test failure when it cannot be read.
std::string read_file(const fs::path& path);

}  // namespace ombrel_test
