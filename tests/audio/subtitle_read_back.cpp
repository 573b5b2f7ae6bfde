/*
 * Runs a Python script on a file and gives its standard output back as JSON, so that a test can
 * check a file against an independent parser. A run that fails and output that is not JSON both
 * fail the test and give null.
 */
#include "subtitle_read_back.h"

#include <gtest/gtest.h>

#include "process.h"

namespace subtitle_test {

nlohmann::json read_back(const std::string& kind, const std::filesystem::path& file) {
    std::vector<std::string> env = ombrel_test::current_environment();
    ombrel_test::set_entry(env, "PYTHONDONTWRITEBYTECODE", "1");
    const ombrel_test::ProgramResult run = ombrel_test::run_program(
        {OMBREL_TEST_PYTHON, OMBREL_READ_SUBTITLES_PY, kind, file.string()}, env, file.parent_path(), 30);
    if (!run.started || run.timed_out || run.exit_status != 0) {
        ADD_FAILURE() << "read_subtitles.py " << kind << " failed (exit " << run.exit_status << "):\n" << run.err;
        return nullptr;
    }
    // With exceptions off, bad input parses to a discarded value, which is turned into null below.
    const nlohmann::json parsed = nlohmann::json::parse(run.out, nullptr, false);
    if (parsed.is_discarded()) ADD_FAILURE() << "not JSON: " << run.out;
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

}  // namespace subtitle_test
