// Fixture folders written by a generator script: one sub-folder per case,
// and files of "<a> TAB <hex b>" lines.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ombrel_test {

namespace fs = std::filesystem;

// The names of dir's sub-folders, sorted. Called while tests are being
// registered, so it reports nothing itself; make_cases.py --check sees to it
// that the folders are there.
std::vector<std::string> case_names(const fs::path& dir);

// Names the parameterised test after its case folder.
inline std::string case_param_name(const testing::TestParamInfo<std::string>& info) { return info.param; }

// Lines "<a> TAB <hex b>" as (a, decoded b) pairs; with hex_first, a is hex too.
std::vector<std::pair<std::string, std::string>> read_tab_lines(const fs::path& path, bool hex_first);

}  // namespace ombrel_test
