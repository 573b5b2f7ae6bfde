/*
 * Drops a callable's reference under the lock, or leaks it at shutdown.
 */
#include "py_callable.h"

namespace ombrel_dictra_py {

bool interpreter_finishing() {
#if PY_VERSION_HEX >= 0x030D0000
    return !Py_IsInitialized() || Py_IsFinalizing();
#else
    return !Py_IsInitialized() || _Py_IsFinalizing();
#endif
}

PyCallable::Held::~Held() {
    if (interpreter_finishing()) {
        fn.release();  // the interpreter frees everything itself now
        return;
    }
    py::gil_scoped_acquire lock;
    // Cleared here because members are destroyed after lock is gone.
    fn = py::object();
}

}  // namespace ombrel_dictra_py
