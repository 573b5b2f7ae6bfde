// Pauses given as seconds: an int, a float or a datetime.timedelta.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

namespace ombrel_dictra_py {

namespace py = pybind11;

// TypeError for another type (bool included), ValueError for a value that
// is negative, not finite, or more than max_seconds; rounded to whole ms.
std::chrono::milliseconds milliseconds_of(const py::handle& value, const char* name, double max_seconds);

// The same as a float of seconds, for settings kept as seconds.
double seconds_of(const py::handle& value, const char* name);

}  // namespace ombrel_dictra_py
