// Child processes for tests: running a program to its end with a time limit,
// and the pieces a test that keeps a child running (the test server) needs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ombrel_test {

namespace fs = std::filesystem;

struct ProgramResult {
    bool started = false;    // false: spawn failed (see err)
    bool timed_out = false;  // killed at the time limit
    int exit_status = -1;    // 0..255 when it exited
    int signal = 0;          // the signal that ended it, if any
    std::string out;         // standard output
    std::string err;         // standard error
    double seconds = 0;      // wall time
};

// Runs argv[0] (a path, not looked up) with exactly the environment env
// ("NAME=value" entries) in folder cwd, with standard input closed, and
// collects its output. Killed (with its process group) at timeout_seconds.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          const fs::path& cwd, double timeout_seconds);

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();
// env with NAME set to value, replacing any earlier entry for NAME.
void set_entry(std::vector<std::string>& env, const std::string& name, const std::string& value);

// Owned argv/envp arrays for posix_spawn.
class CStrings {
public:
    explicit CStrings(const std::vector<std::string>& items);
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> pointers_;
};

// Waits up to limit seconds for pid; true when it was reaped.
bool reap_within(pid_t pid, double limit, int* status);

}  // namespace ombrel_test
