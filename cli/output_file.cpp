/*
 * Writes rows to standard output or to a file, and locks, checks and reads the output path around
 * that. RowSink starts on standard output; once open_new or open_resumed has set file_, rows_fd()
 * sends the rows there. Both openers replace what the path holds, so lock_output and
 * load_prior_rows have to run before them. They take no lock, so they belong before threads share
 * the sink; write and write_aside hold mutex_ while write_all puts out the bytes.
 */
#include "output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "file_writes.h"

namespace dictra_cli {

RowSink::~RowSink() = default;

bool RowSink::write_all(int fd, const std::string& text, std::string& error) {
    // One write(2) almost always takes it all; a short one (a full disk, a
    // signal) is continued rather than leaving half a row behind.
    std::size_t done = 0;
    // With 100 bytes to write and a first call that takes 60, done becomes 60 and the next call
    // asks for the last 40. Empty text makes no call and succeeds.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // EPIPE gets here only when SIGPIPE does not end the process first. The test on fd keeps a
        // closed standard error, written by write_aside, from counting as a lost reader.
        if (n < 0 && errno == EPIPE && fd == rows_fd() && reader_gone_) reader_gone_();
        if (n <= 0) {
            error = std::string("cannot write the output: ") + std::strerror(n < 0 ? errno : EIO);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool RowSink::open_new(const std::string& path, OutputFormat format, std::string& error) {
    file_.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file_.get() < 0) {
        error = file_error("cannot create", path);
        return false;
    }
    const std::string header = header_of(format);
    return header.empty() || write_all(file_.get(), header, error);
}

bool RowSink::open_resumed(const std::string& path, OutputFormat format, const std::vector<std::string>& kept,
                           std::string& error) {
    const std::string aside = path + ".dictra-resume";
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = file_error("cannot create", aside);
        return false;
    }
    bool ok = format != OutputFormat::Csv || write_all(fd, csv_header(), error);
    for (std::size_t i = 0; ok && i < kept.size(); ++i) ok = write_all(fd, kept[i], error);
    // The data must be on disk before the rename: otherwise a crash of the machine could leave
    // path naming a file without the kept rows.
    if (ok && ::fsync(fd) != 0) {
        error = file_error("cannot sync", aside);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        error = file_error("cannot close", aside);
        ok = false;
    }
    if (ok && ::rename(aside.c_str(), path.c_str()) != 0) {
        error = file_error("cannot replace", path);
        ok = false;
    }
    if (!ok) {
        ::unlink(aside.c_str());
        return false;
    }
    file_.reset(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (file_.get() < 0) {
        error = file_error("cannot open", path);
        return false;
    }
    return true;
}

bool RowSink::write(const std::string& text, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The hook runs with mutex_ held, so it must not write through this sink or take lock(): the
    // mutex is not recursive.
    if (before_write_) before_write_();
    return write_all(rows_fd(), text, error);
}

void RowSink::write_aside(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (before_write_) before_write_();
    std::string ignored;
    write_all(2, text, ignored);
}

bool lock_output(const std::string& path, ombrel_dictra::files::UniqueFd& lock, std::string& error) {
    const std::string side = path + ".lock";
    ombrel_dictra::files::UniqueFd fd(::open(side.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) {
        error = file_error("cannot create the lock file", side);
        return false;
    }
    // LOCK_NB makes a second run fail at once instead of waiting. The lock lasts as long as the
    // descriptor, so it is moved to the caller below; left in fd, it would end on return.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        error =
            busy ? "another dictra is writing " + path + " (it holds " + side + ")" : file_error("cannot lock", side);
        return false;
    }
    lock = std::move(fd);
    return true;
}

bool has_content(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool is_special_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool load_prior_rows(const std::string& path, OutputFormat format, std::vector<PriorRow>& rows, std::string& error) {
    rows.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;
        error = file_error("cannot open", path);
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    if (!read_prior_rows(content.str(), format, rows, error)) {
        // read_prior_rows is given only the text, so the path is put in front of its message here.
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace dictra_cli
