/*
 * Converts paths between Python objects and file system bytes, raising the Python error a failed
 * conversion has set.
 */
#include "path_arg.h"

namespace ombrel_dictra_py {

std::string path_bytes(const py::handle& path) {
    PyObject* encoded = nullptr;
    // Takes str, bytes and os.PathLike, refuses NUL bytes, raises otherwise.
    if (PyUnicode_FSConverter(path.ptr(), &encoded) == 0) throw py::error_already_set();
    // The converter returned a new reference; held releases it, even if the copy throws.
    py::bytes held = py::reinterpret_steal<py::bytes>(encoded);
    return std::string(held);
}

py::str path_text(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace ombrel_dictra_py
