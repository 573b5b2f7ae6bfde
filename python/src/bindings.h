// The native modules' parts, each bound by a function of its own file, and
// what they share: the Python types they hand back that are defined in
// Python (the Status enum, the exceptions).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "OmbrelDictraApi.h"

namespace ombrel_dictra_py {

namespace py = pybind11;

void bind_outcome(py::module_& m);
void bind_client(py::module_& m);
void bind_pool(py::module_& m);
void bind_audio(py::module_& m);

// At import: the module that keeps the Python types once they are looked up.
void load_python_types(py::module_& m);
// Status.<member> for the library's status (ombrel_dictra._status).
py::object status_member(OmbrelDictraStatus status);
// Raises ombrel_dictra._errors.<kind>(message, payload), e.g. SubmissionError.
[[noreturn]] void raise_python_error(const char* kind, const std::string& message, const py::object& payload);

// The library's messages end in a line break where SendVoiceData prints one.
std::string without_line_break(std::string message);

}  // namespace ombrel_dictra_py
