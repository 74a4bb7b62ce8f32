// What this subsystem adds to the module namespace.
#pragma once

#include "core/ref.hpp"

namespace lm {

// Binds WindowsSafeRotatingFileHandler, the module's file handler class, in `ns` (the module's dict).
void define_handler(PyObject* ns);

}  // namespace lm
