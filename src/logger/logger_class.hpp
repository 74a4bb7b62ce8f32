// What this subsystem adds to the module namespace.
#pragma once

#include "core/ref.hpp"

namespace lm {

// Binds Logger, the module's logger class, in `ns` (the module's dict).
void define_logger(PyObject* ns);

}  // namespace lm
