// --log-file: the service's standard error, where every log line goes,
// appended to a file instead, and opened again on request (SIGHUP) so that
// logrotate can move the old one away.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

namespace dictra_local {

class LogFile {
public:
    explicit LogFile(std::filesystem::path path) : path_(std::move(path)) {}

    // Opens the file (made 0640 if new; appended to) in place of standard
    // error. False, with *error set and standard error as it was, on failure.
    bool reopen(std::string* error);
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;  // absolute: the working directory may change
};

}  // namespace dictra_local
