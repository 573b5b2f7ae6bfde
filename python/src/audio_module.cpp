// ombrel_dictra._audio: the audio component for Python (transcribe, the
// segments, the subtitle writers). A module of its own so that FFmpeg's
// libraries, which it needs, load only when a program uses it; it works on
// the Pool of ombrel_dictra._native.
#include "bindings.h"
#include "blocking.h"

namespace py = pybind11;

PYBIND11_MODULE(_audio, m) {
    namespace odp = ombrel_dictra_py;
    m.doc() = "OmbrelDictra's audio component (use the package ombrel_dictra)";
    odp::load_python_types(m);
    py::module_::import("ombrel_dictra._native");  // the Pool's type, which transcribe takes
    odp::bind_audio(m);
}
