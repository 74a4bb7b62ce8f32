// Which thread holds the GIL, read from the thread states themselves.
#include "core/interpreter.hpp"
#include "core/ref.hpp"

namespace lm {

bool this_thread_holds_gil() noexcept {
    return this_thread_attached();
}

}  // namespace lm
