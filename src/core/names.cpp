#include "core/names.hpp"

namespace lm {

namespace {
Names table;
bool ready = false;
}  // namespace

const Names& names() { return table; }

PyObject* intern_literal(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) {
        raise_current();
    }
    return s;  // kept for the life of the process
}

void init_names() {
    if (ready) {
        return;
    }
    Names fresh;
#define LM_INTERN_NAME(n) fresh.n = intern_literal(#n);
    LM_NAMES(LM_INTERN_NAME)
#undef LM_INTERN_NAME
    table = fresh;
    ready = true;
}

}  // namespace lm
