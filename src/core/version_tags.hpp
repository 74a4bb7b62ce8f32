// Version tags of dicts and classes: the cheap test that nothing changed.
//
// CPython 3.11 keeps in every dict a tag that moves with each change of the
// dict (taken from one global counter, so equal tags mean the same dict in
// the same state), and in every class a tag that is dropped whenever the
// class or one of its bases changes. Neither is documented API. They are
// read here and nowhere else, and a build for another version stops here:
// 3.12 deprecates the dict tag and offers watchers in its place.
//
// They are kept because the documented alternative, re-reading every
// module entry and class attribute that a cache depends on each time the
// cache is consulted, costs more than the caches save.
#pragma once

#include <cstdint>

#include "core/py.hpp"

static_assert(PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000,
              "version_tags.hpp reads the dict and class version tags of CPython 3.11");

namespace lm {

// The tag of an exact or derived dict.
inline std::uint64_t dict_version(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

inline bool type_version_valid(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 && type->tp_version_tag != 0;
}

// The tag of `type`; false when it has none. A class gets a tag again,
// after a change dropped it, at its next attribute lookup: one is made here
// for a class of the plain metaclass, with a name that no class defines, so
// that nothing but the lookup runs.
inline bool type_version(PyTypeObject* type, unsigned& out) {
    if (!type_version_valid(type) && Py_TYPE(type) == &PyType_Type) {
        Ref found;
        optional_attr(reinterpret_cast<PyObject*>(type), LM_TEXT("__version_probe__"), found);
    }
    if (!type_version_valid(type)) {
        return false;
    }
    out = type->tp_version_tag;
    return true;
}

inline bool type_version_unchanged(PyTypeObject* type, unsigned tag) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 && type->tp_version_tag == tag;
}

}  // namespace lm
