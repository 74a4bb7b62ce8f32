// Which thread holds the GIL, read from the thread states themselves.
#include "core/ref.hpp"

namespace lm {

namespace {

// The thread state that holds the GIL (or, from 3.12, that this thread has
// attached), read without the checks that abort when there is none.
PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

}  // namespace

bool this_thread_holds_gil() noexcept {
    PyThreadState* current = current_thread_state();
    // This OS thread's own thread state of the main interpreter.
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

}  // namespace lm
