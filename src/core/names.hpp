// Interned texts: attribute and keyword names, formats, messages.
//
// LM_TEXT("...") interns its literal on first use and keeps it for the life
// of the process, so a name used on a hot path costs no string work after
// the first time, and attribute lookups and keyword matching can compare
// pointers first.
#pragma once

#include "core/ref.hpp"

namespace lm {

// Interns a literal for the life of the process; throws on failure.
PyObject* intern_literal(const char* text);

}  // namespace lm

// A process-lifetime interned str for a literal (UTF-8) text.
#define LM_TEXT(literal)                                                 \
    ([]() -> PyObject* {                                                 \
        static PyObject* const interned = ::lm::intern_literal(literal); \
        return interned;                                                 \
    }())
