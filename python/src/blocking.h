// Blocking calls from Python: the interpreter lock is released while the
// library works, and Ctrl-C still reaches the caller.
//
// Python runs signal handlers only on the main thread, and only when that
// thread runs Python. So on the main thread the work goes to a helper
// thread while the caller wakes every 100 ms to run the handlers; when one
// raises (KeyboardInterrupt for Ctrl-C), interrupt() stops the work (the
// library's Cancel: within 200 ms), the work is waited for, and the
// handler's exception is raised. Other threads get no signals: the work
// runs on them directly.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace ombrel_dictra_py {

namespace py = pybind11;

// Needs the lock.
bool on_main_thread();

constexpr std::chrono::milliseconds kSignalCheck{100};

// work() -> R runs without the lock; interrupt() is called with the lock.
template <typename Work, typename Interrupt>
auto run_blocking(Work&& work, Interrupt&& interrupt) -> decltype(work()) {
    using Result = decltype(work());
    if (!on_main_thread()) {
        py::gil_scoped_release unlocked;
        return work();
    }
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Result> result;
    std::exception_ptr failure;
    std::thread helper;
    try {
        helper = std::thread([&] {
            std::optional<Result> got;
            std::exception_ptr error;
            try {
                got.emplace(work());
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(got);
            failure = error;
            done = true;
            finished.notify_one();
        });
    } catch (const std::system_error&) {
        py::gil_scoped_release unlocked;  // no thread to spare: not interruptible
        return work();
    }
    auto wait = [&] {
        py::gil_scoped_release unlocked;
        std::unique_lock<std::mutex> lock(mutex);
        return finished.wait_for(lock, kSignalCheck, [&] { return done; });
    };
    while (!wait()) {
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set raised;  // takes the handler's exception
            // Again until it ends: a cancel just before the library began
            // the submission finds nothing to stop (and never reaches a
            // later one).
            do {
                interrupt();
            } while (!wait());
            helper.join();
            throw raised;
        }
    }
    helper.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace ombrel_dictra_py
