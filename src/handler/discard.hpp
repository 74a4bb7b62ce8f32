// Giving up the stream after a failed write or flush (discard.cpp).
#pragma once

#include "core/ref.hpp"

namespace lm::handler {

// Closes `stream` (the handler's) without writing what it still buffers,
// cuts off a head of `line` that a short write left at the end of the file,
// and sets the handler's stream to None. Raises nothing that derives from
// Exception.
void discard_stream(PyObject* self, PyObject* stream, PyObject* line);

}  // namespace lm::handler
