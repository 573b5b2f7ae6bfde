// A fresh folder for one test, removed with everything in it at scope exit.
#pragma once

#include <filesystem>

namespace ombrel_test {

namespace fs = std::filesystem;

// Made under the system's temporary folder; a test fails when it cannot be.
// OMBREL_TEST_KEEP in the environment keeps it for a look afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace ombrel_test
