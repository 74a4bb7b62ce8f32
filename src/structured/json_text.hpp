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

// json_text of the record's dict {"timestamp": <timestamp>, "event": event,
// "level": level_name} updated with `context` (a dict, or null), written
// without making that dict: a "timestamp" in context replaces the time text
// and keeps the first place. `timestamp` is ASCII without characters to
// escape. Empty, with nothing raised, where json_text would be, and also
// for a context key that is not an exact str.
Ref record_json_text(const char* timestamp, int timestamp_length, PyObject* event, PyObject* level_name,
                     PyObject* context);

}  // namespace lm::structured
