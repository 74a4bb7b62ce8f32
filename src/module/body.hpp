// The module body and the module frame's own parts of it.
#pragma once

#include "core/ref.hpp"

namespace lm {

// Binds the names of the module namespace in their order. `ns` is the
// module's dict.
void run_module_body(PyObject* ns);

// The module frame's own parts; each binds its names in ns. The
// subsystems declare theirs in their own headers (handler/handler_class.hpp,
// logger/logger_class.hpp, structured/structured_logger.hpp).
void define_level_names(PyObject* ns);  // get_level_name (level_names.cpp)
// _default_logger, get_default_logger, set_default_logger, debug .. exception
// (default_logger.cpp)
void define_default_logger(PyObject* ns);

}  // namespace lm
