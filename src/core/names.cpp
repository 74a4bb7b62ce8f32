#include "core/names.hpp"

namespace lm {

PyObject* intern_literal(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        raise_current();
    }
    return s;  // kept for the life of the process
}

}  // namespace lm
