#include "blocking.h"

namespace ombrel_dictra_py {

// The interpreter's own answer (the thread that started it, of the main
// interpreter), without importing threading.
bool on_main_thread() { return _PyOS_IsMainThread() != 0; }

}  // namespace ombrel_dictra_py
