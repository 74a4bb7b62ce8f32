// What this subsystem adds to the module namespace.
#pragma once

#include "core/ref.hpp"

namespace lm {

// Binds StructuredLogger, the Logger whose messages are JSON, in `ns` (the module's dict).
void define_structured(PyObject* ns);

}  // namespace lm
