// The file handler in a forked child (see core/fork.hpp).
#pragma once

#include "core/ref.hpp"

namespace lm::handler {

// Makes the registry of live handlers and registers the child's hook. Once,
// when the class is defined.
void init_fork_registry();

// Adds a handler under construction to the registry (a weak reference).
void register_for_fork(PyObject* handler);

// Closes `stream` without writing what it still buffers: its raw file
// first, since closing the text layer alone would flush it. Raises nothing
// that derives from Exception.
void close_unflushed(PyObject* stream);

}  // namespace lm::handler
