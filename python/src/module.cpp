// ombrel_dictra._native: the library's client and pool for Python. The
// package (ombrel_dictra/__init__.py) is the public face; the audio
// component is the module _audio, imported when first used.
#include "ombrel_dictra_version.h"

#include "bindings.h"
#include "blocking.h"

PYBIND11_MODULE(_native, m) {
    namespace odp = ombrel_dictra_py;
    m.doc() = "OmbrelDictra's client and pool (use the package ombrel_dictra)";
    m.attr("__version__") = OMBREL_DICTRA_VERSION_STRING;
    odp::load_python_types(m);
    odp::bind_outcome(m);
    odp::bind_client(m);
    odp::bind_pool(m);
}
