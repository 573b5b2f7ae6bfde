/*
 * Turns a Python number or timedelta into checked C++ seconds. The millisecond form goes through
 * the seconds form first, so both refuse the same types and values, and then adds its upper limit
 * and the rounding.
 */
#include "seconds.h"

#include <cmath>
#include <string>

namespace ombrel_dictra_py {

double seconds_of(const py::handle& value, const char* name) {
    py::object timedelta = py::module_::import("datetime").attr("timedelta");
    double seconds = 0;
    if (py::isinstance(value, timedelta)) {
        seconds = value.attr("total_seconds")().cast<double>();
    } else if (!PyBool_Check(value.ptr()) && (PyLong_Check(value.ptr()) || PyFloat_Check(value.ptr()))) {
        seconds = PyFloat_AsDouble(value.ptr());
        // -1.0 is both a legal result and the error mark, as for an int too large for a double, so
        // the pending Python error decides.
        if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    } else {
        throw py::type_error(std::string(name) + " must be seconds (an int, a float or a datetime.timedelta), not " +
                             std::string(py::str(py::type::of(value).attr("__name__"))));
    }
    if (!std::isfinite(seconds) || seconds < 0)
        throw py::value_error(std::string(name) + " must be a finite number of seconds, 0 or more");
    return seconds;
}

std::chrono::milliseconds milliseconds_of(const py::handle& value, const char* name, double max_seconds) {
    const double seconds = seconds_of(value, name);
    if (seconds > max_seconds)
        throw py::value_error(std::string(name) + " must be at most " + std::to_string(static_cast<long>(max_seconds)) +
                              " seconds");
    // Rounds to the nearest millisecond: 0.0004 s passes the checks and gives 0 ms.
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace ombrel_dictra_py
