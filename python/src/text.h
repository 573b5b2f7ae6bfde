// The library's texts as Python strings.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace ombrel_dictra_py {

namespace py = pybind11;

// UTF-8 as str; bytes that are not UTF-8 (an answer that is not JSON, a
// path in a message) become U+FFFD rather than an error.
inline py::str utf8_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace ombrel_dictra_py
