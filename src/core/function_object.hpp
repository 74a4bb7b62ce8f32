// The layout of a function object, shared by function.cpp (the type) and
// binder.cpp (argument binding). Nothing outside src/core uses it.
#pragma once

#include "core/function.hpp"

namespace lm {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* module;       // str
    PyObject* doc;          // str or None
    PyObject* defaults;     // tuple or null
    PyObject* closure;      // any or null
    PyObject* class_cell;   // cell or null
    PyObject* param_names;  // tuple of interned str, in parameter order
    PyObject* dict;         // __dict__, made on demand
    PyObject* weakreflist;
    Py_ssize_t nparams;
    Py_ssize_t ndefaults;
};

inline FunctionObject* as_function(PyObject* obj) { return reinterpret_cast<FunctionObject*>(obj); }

struct Binder {
    // Binds a vectorcall's arguments into `bound`, or throws TypeError in
    // the message forms of a Python function's binding.
    static void bind(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, Args& bound);
};

}  // namespace lm
