// How the file handler reports its own failures: one line on stderr. The
// `except Exception as e:` scope it uses is core/caught.hpp.
#pragma once

#include "core/caught.hpp"
#include "core/ref.hpp"

namespace lm::handler {

// print(line, file=sys.stderr), with the builtin print looked up late and
// sys imported here, at the moment of the report; nothing when sys.stderr
// is None.
void print_to_stderr(PyObject* line);

}  // namespace lm::handler
