#include "blocking.h"

#include <atomic>

namespace ombrel_dictra_py {

namespace {
std::atomic<unsigned long> main_thread_ident{0};
}

void note_main_thread() {
    main_thread_ident = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
}

bool on_main_thread() { return PyThread_get_thread_ident() == main_thread_ident.load(); }

}  // namespace ombrel_dictra_py
