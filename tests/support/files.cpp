/*
 * Writes and reads files in binary mode, so that bytes pass unchanged; replacing and appending
 * differ only in the open mode.
 */
#include "files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace ombrel_test {

namespace {

bool put(const fs::path& path, const std::string& bytes, std::ios::openmode mode) {
    std::ofstream out(path, std::ios::binary | mode);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing first flushes the buffer, so good() also reflects a write that fails only then, as
    // well as a failed open.
    out.close();
    if (out.good()) return true;
    ADD_FAILURE() << "cannot write " << path;
    return false;
}

}  // namespace

bool write_file(const fs::path& path, const std::string& bytes) { return put(path, bytes, std::ios::trunc); }

bool append_file(const fs::path& path, const std::string& bytes) { return put(path, bytes, std::ios::app); }

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.good()) {
        ADD_FAILURE() << "cannot read " << path;
        return "";
    }
    // An empty file also gives "", but without a test failure.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace ombrel_test
