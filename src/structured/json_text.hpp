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

// The caller's fields of a record: a dict, or the names (str) and values of
// keyword arguments as a call gave them (distinct names, in call order).
struct Fields {
    PyObject* dict = nullptr;
    PyObject* const* names = nullptr;
    PyObject* const* values = nullptr;
    int count = 0;
};

// json_text of the record's dict {"timestamp": <timestamp>, "event": event,
// "level": level_name} updated with `fields`, written without making that
// dict: a "timestamp" among the fields replaces the time text and keeps the
// first place. `timestamp` is ASCII without characters to escape. Empty,
// with nothing raised, where json_text would be, and also for a field name
// that is not an exact str.
Ref record_json_text(const char* timestamp, int timestamp_length, PyObject* event, PyObject* level_name,
                     const Fields& fields);

}  // namespace lm::structured
