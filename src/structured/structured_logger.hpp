// What this subsystem adds to the module namespace.
#pragma once

#include "core/ref.hpp"

namespace lm {

// Raises ImportError unless the interpreter's datetime has its C API, which
// the structured records' timestamps are built through. The module's create
// slot calls it before it claims the process for this interpreter, and
// define_structured() takes the API through it.
void require_datetime_api();

// Binds StructuredLogger, the Logger whose messages are JSON, in `ns` (the module's dict).
void define_structured(PyObject* ns);

}  // namespace lm
