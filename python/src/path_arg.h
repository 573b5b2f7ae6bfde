// Arguments that name files: str, bytes or os.PathLike, as open() takes them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace ombrel_dictra_py {

namespace py = pybind11;

// The path's bytes as os.fsencode gives them. TypeError for anything else,
// ValueError for an embedded NUL (the library would read a shorter path).
std::string path_bytes(const py::handle& path);

// Bytes the library holds as a path, back as a str (os.fsdecode).
py::str path_text(const std::string& bytes);

}  // namespace ombrel_dictra_py
