// Where rows go: standard output or a file, each row written whole in one
// write(2) as soon as it is ready, so that a killed run leaves whole rows only.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ombrel_files/unique_fd.h"
#include "row_format.h"

namespace dictra_cli {

class RowSink {
public:
    RowSink() = default;  // standard output
    ~RowSink();
    RowSink(const RowSink&) = delete;
    RowSink& operator=(const RowSink&) = delete;

    // A new file (truncated), with the CSV header when format is Csv.
    bool open_new(const std::string& path, OutputFormat format, std::string& error);
    // An existing file, rewritten first to hold exactly `kept` (the header
    // too for CSV), then appended to. The rewrite goes to a file beside it
    // that is renamed into place, so a kill never loses the kept rows.
    bool open_resumed(const std::string& path, OutputFormat format, const std::vector<std::string>& kept,
                      std::string& error);

    // Writes the text whole; false (errno's reason in `error`) when it could
    // not. A reader that went away (EPIPE) runs the reader-gone hook first.
    bool write(const std::string& text, std::string& error);
    // Writes text for people to standard error under the same lock (the
    // failures of --format txt); its errors are ignored.
    void write_aside(const std::string& text);

    // Runs when the rows' reader has gone (`dictra ... | head`): the caller
    // decides how the run ends (dictra ends at once with 141, as on SIGPIPE).
    void set_reader_gone(std::function<void()> hook) { reader_gone_ = std::move(hook); }

    // Runs just before each write, under the same lock (e.g. to clear a
    // progress line on the terminal the rows also go to).
    void set_before_write(std::function<void()> hook) { before_write_ = std::move(hook); }
    // The lock each write holds, for whoever else draws on the same terminal.
    std::mutex& lock() { return mutex_; }

private:
    bool write_all(int fd, const std::string& text, std::string& error);
    // The rows' descriptor: the output file's, or standard output's.
    int rows_fd() const { return file_.get() >= 0 ? file_.get() : 1; }
    ombrel_dictra::files::UniqueFd file_;  // the output file, when the rows go to one
    std::mutex mutex_;
    std::function<void()> before_write_;
    std::function<void()> reader_gone_;
};

// An exclusive lock on FILE.lock, a side file that stays put while --resume
// replaces FILE by rename, so that two runs never write one output. False
// with the reason when another process holds it or it cannot be made; the
// lock lasts until `lock` is closed (at exit).
bool lock_output(const std::string& path, ombrel_dictra::files::UniqueFd& lock, std::string& error);

// True when the path names a file that holds at least one byte.
bool has_content(const std::string& path);

// True when the path exists and is neither a regular file nor a folder (a
// device such as /dev/null, a FIFO, a socket).
bool is_special_file(const std::string& path);

// The rows of a previous run's output; a missing file has none.
bool load_prior_rows(const std::string& path, OutputFormat format, std::vector<PriorRow>& rows, std::string& error);

}  // namespace dictra_cli
