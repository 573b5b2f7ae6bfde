#include "stop_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace dictra_cli {

namespace {

int g_pipe[2] = {-1, -1};
// Lock-free, so safe both in the handler and from any thread.
std::atomic<bool> g_signalled{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs a lock-free flag");
constexpr char kSignalled = 's';
constexpr char kQuit = 'q';

// The second signal cancels what is in flight by ending the process at
// once: rows are written whole, so none is cut, and the service sees the
// connections close.
extern "C" void on_stop_signal(int) {
    const int saved = errno;
    if (g_signalled.exchange(true)) {
        static const char kCancelled[] = "dictra: cancelled what was in flight; --resume sends it again\n";
        (void)!::write(2, kCancelled, sizeof kCancelled - 1);
        _exit(130);
    }
    const char byte = kSignalled;
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool StopSignal::install() {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
    try {
        watcher_ = std::thread([this] { watch(); });
    } catch (...) {
        return false;
    }
    installed_ = true;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
}

StopSignal::~StopSignal() {
    if (!installed_) return;
    const char byte = kQuit;
    (void)!::write(g_pipe[1], &byte, 1);
    watcher_.join();
    // The handlers stay: a late signal still sets the flag and writes to the
    // pipe, which stays open until exit.
}

bool StopSignal::interrupted() const { return g_signalled.load(); }

void StopSignal::request_stop() {
    stop();
    cancel();
}

void StopSignal::stop() {
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        first = !stopping_.exchange(true, std::memory_order_acq_rel);
    }
    wake_.notify_all();
    if (!first) return;
    std::lock_guard<std::mutex> lock(hook_mutex_);
    if (on_stop_) on_stop_();
}

void StopSignal::cancel() {
    stop();
    if (cancelling_.exchange(true, std::memory_order_acq_rel)) return;
    std::lock_guard<std::mutex> lock(hook_mutex_);
    if (on_cancel_) on_cancel_();
}

void StopSignal::set_on_stop(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    on_stop_ = std::move(hook);
}

void StopSignal::set_on_cancel(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hook_mutex_);
    on_cancel_ = std::move(hook);
}

bool StopSignal::sleep_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !wake_.wait_until(lock, deadline, [this] { return stopping(); });
}

void StopSignal::watch() {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(g_pipe[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kQuit) return;
        stop();
    }
}

}  // namespace dictra_cli
