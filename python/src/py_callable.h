// A Python callable that C++ threads may hold, copy and drop without the
// interpreter lock: copies share one reference, and the last one lets go of
// it under the lock. Calls take the lock, and an exception the callable
// raises is reported through sys.unraisablehook instead of reaching C++.
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <memory>
#include <utility>

namespace ombrel_dictra_py {

namespace py = pybind11;

// True while the interpreter shuts down: a thread of ours must not ask for
// the lock then, since it would never get it.
bool interpreter_finishing();

class PyCallable {
public:
    PyCallable() = default;
    // Needs the lock.
    explicit PyCallable(py::object fn) : held_(std::make_shared<Held>(std::move(fn))) {}

    explicit operator bool() const { return held_ != nullptr; }
    const py::object& object() const { return held_->fn; }

    // Calls it with the lock held (taken here when this thread lacks it).
    // Nothing escapes (but the unwinding of a thread the interpreter ends
    // as it exits): a Python exception goes to sys.unraisablehook, and
    // nothing is called once the interpreter is shutting down.
    template <typename... Args>
    void operator()(Args&&... args) const {
        if (!held_ || interpreter_finishing()) return;
        try {
            py::gil_scoped_acquire lock;
            try {
                held_->fn(std::forward<Args>(args)...);
            } catch (py::error_already_set& error) {
                error.discard_as_unraisable(held_->fn);
            }
        } catch (abi::__forced_unwind&) {
            throw;  // the interpreter ends this thread: let it
        } catch (...) {
            // A conversion that could not be made: that call is lost.
        }
    }

private:
    struct Held {
        explicit Held(py::object f) : fn(std::move(f)) {}
        ~Held();
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        py::object fn;
    };
    std::shared_ptr<Held> held_;
};

}  // namespace ombrel_dictra_py
