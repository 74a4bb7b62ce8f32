// JSON text of a structured record, made natively for the common types.
#pragma once

#include "core/ref.hpp"

namespace lm::structured {

// The text json.dumps(data, ensure_ascii=False, separators=(",", ":"))
// gives, for a dict whose keys are str and whose values are str, int,
// float, bool, None and lists, tuples and dicts of them (exact types, str
// keys, no container inside itself). Empty, with nothing raised, for any
// other data: json.dumps must then answer, with its own errors.
Ref json_text(PyObject* data);

}  // namespace lm::structured
