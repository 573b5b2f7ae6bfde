/*
 * Lists case folders and parses their tab-separated lines, decoding the hex columns into raw
 * bytes.
 */
#include "fixture_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <system_error>

#include "files.h"
#include "hex.h"

namespace ombrel_test {

std::vector<std::string> case_names(const fs::path& dir) {
    std::vector<std::string> names;
    // With an error code, a folder that cannot be opened gives an empty range and so no names, not
    // an exception.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::pair<std::string, std::string>> read_tab_lines(const fs::path& path, bool hex_first) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        EXPECT_NE(tab, std::string::npos) << "no tab in line of " << path << ": " << line;
        // EXPECT_NE records the failure but does not return, so the bad line is skipped here
        // before tab is used as a length.
        if (tab == std::string::npos) continue;
        const std::string first = line.substr(0, tab);
        // With hex_first, "6162 TAB 63" becomes ("ab", "c"); without it, ("6162", "c").
        rows.emplace_back(hex_first ? from_hex(first) : first, from_hex(line.substr(tab + 1)));
    }
    return rows;
}

}  // namespace ombrel_test
