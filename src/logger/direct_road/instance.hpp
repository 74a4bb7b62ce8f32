// Reading instance dicts without running code.
#pragma once

#include <initializer_list>

#include "core/interpreter.hpp"
#include "core/py.hpp"

namespace lm::logger::direct_road {

// ---- instance dicts ------------------------------------------------------------

// The instance dict of obj (made now if it has none yet, as obj.__dict__
// would); empty when its class gives instances no dict.
inline Ref dict_of(PyObject* obj) {
    if (Py_TYPE(obj)->tp_dictoffset == 0) {
        return Ref{};
    }
    if (PyObject* dict = dict_at_fixed_offset(obj)) {
        return Ref::retain(dict);
    }
    return Ref::steal(instance_dict(obj));
}

// The value of an exact bool or int, as `if value:` sees it; false for
// anything whose truth could run code.
inline bool plain_flag(PyObject* value, bool& out) {
    if (value == nullptr || !(PyBool_Check(value) || PyLong_CheckExact(value))) {
        return false;
    }
    out = PyObject_IsTrue(value) != 0;
    return true;
}

// Whether `if value:` answers true without running code of value's class:
// an object whose type defines neither __bool__ nor __len__ (a function).
inline bool truth_runs_no_code(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return value != Py_None && (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) &&
           (type->tp_as_mapping == nullptr || type->tp_as_mapping->mp_length == nullptr) &&
           (type->tp_as_sequence == nullptr || type->tp_as_sequence->sq_length == nullptr);
}

// Whether the instance dict has any of `names` as a key.
inline bool has_any(PyObject* dict, std::initializer_list<PyObject*> keys) {
    for (PyObject* key : keys) {
        if (dict_item(dict, key) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace lm::logger::direct_road
