/*
 * Points a descriptor at a temporary file while a callback runs, then reads that file back from
 * its start. Both entry points flush the C and C++ streams before redirecting, so that text
 * buffered earlier stays out of the capture, and again before restoring, so that the callback's
 * own buffered text gets in.
 */
#include "capture.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace ombrel_test {

namespace {

// Sends descriptor fd to an unlinked temporary file until the object ends.
class Redirect {
public:
    explicit Redirect(int fd) : fd_(fd) {
        char path[] = "/tmp/ombrel-capture-XXXXXX";
        file_ = ::mkstemp(path);
        if (file_ < 0) return;
        ::unlink(path);
        // dup2 closes what fd_ referred to, so a duplicate is kept here for restore to put back.
        saved_ = ::dup(fd_);
        ::dup2(file_, fd_);
    }
    ~Redirect() { restore(); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

    // Puts the descriptor back and returns what was written to it.
    std::string restore() {
        if (file_ < 0) return "<capture failed>";
        ::dup2(saved_, fd_);
        ::close(saved_);
        std::string out;
        ::lseek(file_, 0, SEEK_SET);
        char buf[4096];
        ssize_t got;
        while ((got = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(got));
        ::close(file_);
        // Marks the redirect as ended: the destructor calls restore again, and that call must not
        // close the descriptors twice.
        file_ = -1;
        return out;
    }

private:
    int fd_;
    int file_ = -1;
    int saved_ = -1;
};

void flush_all() {
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace

std::string capture_stdout(const std::function<void()>& fn) {
    flush_all();
    Redirect out(1);
    fn();
    flush_all();
    return out.restore();
}

Captured capture_output(const std::function<void()>& fn) {
    flush_all();
    Redirect out(1), err(2);
    fn();
    flush_all();
    Captured c;
    c.err = err.restore();
    c.out = out.restore();
    return c;
}

}  // namespace ombrel_test
