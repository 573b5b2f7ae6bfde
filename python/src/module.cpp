// ombrel_dictra._native: the library's client, pool and audio component for
// Python. The package (ombrel_dictra/__init__.py) is the public face.
#include "ombrel_dictra_version.h"

#include "bindings.h"
#include "blocking.h"

PYBIND11_MODULE(_native, m) {
    namespace odp = ombrel_dictra_py;
    m.doc() = "OmbrelDictra's client, pool and audio component (use the package ombrel_dictra)";
    m.attr("__version__") = OMBREL_DICTRA_VERSION_STRING;
    odp::note_main_thread();
    odp::load_python_types();
    odp::bind_outcome(m);
    odp::bind_client(m);
    odp::bind_pool(m);
    odp::bind_audio(m);
}
