// Which thread holds the GIL, read from the thread states themselves.
#include "core/interpreter.hpp"
#include "core/ref.hpp"

namespace lm {

bool this_thread_holds_gil() noexcept {
    PyThreadState* current = current_thread_state();
    // This OS thread's own thread state of the main interpreter.
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

}  // namespace lm
