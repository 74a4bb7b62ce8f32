// The module body and the pieces each subsystem contributes to it.
#pragma once

#include "core/ref.hpp"

namespace lm {

// Binds the names of the module namespace in their order. `ns` is the
// module's dict.
void run_module_body(PyObject* ns);

// Each binds its names in ns.
void define_level_names(PyObject* ns);  // get_level_name (src/module/level_names.cpp)
void define_handler(PyObject* ns);      // WindowsSafeRotatingFileHandler (src/handler/)
void define_logger(PyObject* ns);       // Logger (src/logger/logger_class.cpp)
// _default_logger, get_default_logger, set_default_logger, debug .. exception
// (src/module/default_logger.cpp)
void define_default_logger(PyObject* ns);
void define_structured(PyObject* ns);  // StructuredLogger (src/structured/)

}  // namespace lm
