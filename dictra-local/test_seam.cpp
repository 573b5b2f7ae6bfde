/*
 * Keeps a one-line snapshot of the numbers it is told about in a file, and answers whether certain
 * marker files exist. Each reporting method takes the mutex, stores its numbers and rewrites the
 * line through write_locked(), so a line shows no half-made update. The marker checks use no lock
 * and ask the file system on each call.
 */
#include "test_seam.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ombrel_files/unique_fd.h"

namespace dictra_local {

using ombrel_dictra::files::UniqueFd;

TestSeam::TestSeam(std::filesystem::path dir)
    : hold_(dir / "hold"),
      hold_loading_(dir / "hold-loading"),
      hold_stop_(dir / "hold-stop"),
      state_(dir / "state"),
      state_tmp_(dir / "state.tmp") {
    // Writes a line of zeros at once, so a reader need not wait for the first report.
    std::lock_guard<std::mutex> lock(mutex_);
    write_locked();
}

namespace {

bool file_there(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

bool TestSeam::holding() const { return file_there(hold_); }
bool TestSeam::loading_held() const { return file_there(hold_loading_); }
bool TestSeam::stop_held() const { return file_there(hold_stop_); }

void TestSeam::decoders(std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    decoders_ = count;
    write_locked();
}

void TestSeam::listening(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    port_ = port;
    write_locked();
}

void TestSeam::pool_changed(std::size_t busy, std::size_t waiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = busy;
    waiting_ = waiting;
    write_locked();
}

void TestSeam::memory_changed(std::size_t bytes, std::size_t shares) {
    std::lock_guard<std::mutex> lock(mutex_);
    memory_ = bytes;
    shares_ = shares;
    write_locked();
}

// The destructor takes the count back, however the scope is left; the seam must outlive this
// object.
TestSeam::Held::Held(TestSeam& seam) : seam_(seam) {
    std::lock_guard<std::mutex> lock(seam_.mutex_);
    ++seam_.held_;
    seam_.write_locked();
}

TestSeam::Held::~Held() {
    std::lock_guard<std::mutex> lock(seam_.mutex_);
    --seam_.held_;
    seam_.write_locked();
}

// A test reads the line it waits on; a write that fails leaves it waiting
// until its own deadline, which names what it waited for.
void TestSeam::write_locked() {
    char line[192];
    const int n =
        std::snprintf(line, sizeof line, "decoders=%zu busy=%zu waiting=%zu held=%zu memory=%zu shares=%zu port=%d\n",
                      decoders_, busy_, waiting_, held_, memory_, shares_, port_);
    // Six 20-digit numbers, an 11-character port and 53 characters of labels make 184, which fits
    // the buffer.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line) return;
    {
        UniqueFd fd(::open(state_tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        // A failed or short write skips the rename, so state keeps its previous line.
        if (fd.get() < 0 || ::write(fd.get(), line, static_cast<std::size_t>(n)) != n) return;
    }
    std::rename(state_tmp_.c_str(), state_.c_str());
}

}  // namespace dictra_local
