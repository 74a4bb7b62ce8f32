// Argument binding: one routine for every function of the module.
//
// It follows the order of CPython's binding of a Python function: the
// positional arguments fill the parameters from the left and the surplus
// goes to *args; then each keyword is matched against the parameter names
// (pointer first, equality second) or collected into **kwargs; only then
// are a surplus of positional arguments and missing required arguments
// reported, and the defaults fill what is left. The messages are the
// module's own, with the function's plain name.
#include "core/function_object.hpp"
#include "core/py.hpp"

namespace lm {

namespace {

[[noreturn]] void too_many_positional(const FunctionObject* fn, Py_ssize_t given) {
    const char* name = fn->spec->name;
    if (fn->nparams == 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s (%zd given)", name, "takes no arguments", given);
    } else {
        const Py_ssize_t count = fn->nparams;
        PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                     name, fn->ndefaults == 0 ? "exactly" : "at most", count, count == 1 ? "" : "s",
                     given);
    }
    raise_current();
}

[[noreturn]] void missing_positional(const FunctionObject* fn, Py_ssize_t given) {
    const Py_ssize_t count = fn->nparams - fn->ndefaults;
    const bool exact = fn->ndefaults == 0 && fn->spec->varargs == nullptr;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 fn->spec->name, exact ? "exactly" : "at least", count, count == 1 ? "" : "s", given);
    raise_current();
}

// The index of the parameter called `key`, or -1.
Py_ssize_t find_parameter(const FunctionObject* fn, PyObject* key) {
    for (Py_ssize_t i = 0; i < fn->nparams; ++i) {
        if (PyTuple_GET_ITEM(fn->param_names, i) == key) {
            return i;
        }
    }
    // Two exact str of different lengths are never equal: only a key of
    // another class, which may compare by code of its own, or one as long as
    // the name, is compared.
    const bool exact = PyUnicode_CheckExact(key);
    const Py_ssize_t length = exact ? PyUnicode_GET_LENGTH(key) : -1;
    for (Py_ssize_t i = 0; i < fn->nparams; ++i) {
        PyObject* name = PyTuple_GET_ITEM(fn->param_names, i);
        if (exact && PyUnicode_GET_LENGTH(name) != length) {
            continue;
        }
        if (check(PyObject_RichCompareBool(key, name, Py_EQ)) == 1) {
            return i;
        }
    }
    return -1;
}

}  // namespace

void Binder::bind(FunctionObject* fn, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                  Args& bound) {
    const Py_ssize_t nparams = fn->nparams;
    const FunctionSpec& spec = *fn->spec;
    bound.function_ = reinterpret_cast<PyObject*>(fn);

    const Py_ssize_t npositional = nargs < nparams ? nargs : nparams;
    for (Py_ssize_t i = 0; i < npositional; ++i) {
        bound.slots_[i] = args[i];
    }
    const bool surplus = nargs > nparams;
    if (surplus && spec.varargs != nullptr) {
        // Their tuple is made only if the body asks for it.
        bound.extra_items_ = args + nparams;
        bound.extra_size_ = static_cast<std::size_t>(nargs - nparams);
    }

    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nkw > 0 && nparams == 0 && spec.varkw == nullptr) {
        PyErr_Format(PyExc_TypeError, "%.200s() %s", spec.name, "takes no keyword arguments");
        raise_current();
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", spec.name);
            raise_current();
        }
        const Py_ssize_t index = find_parameter(fn, key);
        if (index >= 0) {
            if (bound.slots_[index] != nullptr) {
                raise_multiple_values(spec.name, key);
            }
            bound.slots_[index] = value;
        } else if (spec.varkw != nullptr) {
            // Kept as they came, for the dict to be made only if the body
            // asks for it; past the first few, the dict is made here.
            if (bound.extra_listed_ && bound.extra_count_ < Args::kListedKeywords) {
                bound.extra_names_[bound.extra_count_] = key;
                bound.extra_values_[bound.extra_count_] = value;
                ++bound.extra_count_;
            } else {
                bound.extra_listed_ = false;
                check(PyDict_SetItem(bound.varkw_or_null(), key, value));
            }
        } else {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", spec.name,
                         key);
            raise_current();
        }
    }

    if (surplus && spec.varargs == nullptr) {
        too_many_positional(fn, nargs);
    }
    const Py_ssize_t required = nparams - fn->ndefaults;
    for (Py_ssize_t i = nargs; i < required; ++i) {
        if (bound.slots_[i] == nullptr) {
            missing_positional(fn, nargs);
        }
    }
    for (Py_ssize_t i = required > nargs ? required : nargs; i < nparams; ++i) {
        if (bound.slots_[i] == nullptr) {
            bound.slots_[i] = PyTuple_GET_ITEM(fn->defaults, i - required);
        }
    }
}

}  // namespace lm
