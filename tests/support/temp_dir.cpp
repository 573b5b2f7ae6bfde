#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace ombrel_test {

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ombrel-test-XXXXXX").string();
    if (::mkdtemp(&pattern[0]) != nullptr)
        path_ = pattern;
    else
        ADD_FAILURE() << "mkdtemp failed for " << pattern;
}

TempDir::~TempDir() {
    if (path_.empty() || std::getenv("OMBREL_TEST_KEEP") != nullptr) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace ombrel_test
