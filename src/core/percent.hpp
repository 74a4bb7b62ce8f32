// `text % args` for a str and a tuple, as Python computes it.
#pragma once

#include "core/ref.hpp"

namespace lm {

// format % args. The common message, whose conversions are only %s, %d and
// %i without flags, one for each argument, is put together here when each
// value is an int (or, for %s, a float or a str) of exactly that class:
// what the operator writes for these is str() of the value. The format and
// the texts must be of one-byte (Latin-1) characters, and the ints fit a
// long long. Any other format, value or count of arguments goes to the
// operator itself, which answers or raises as it does.
Ref percent_format(PyObject* format, PyObject* args);

}  // namespace lm
