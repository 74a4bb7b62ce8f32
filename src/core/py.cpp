#include "core/py.hpp"

#include <exception>

namespace lm {

namespace {
PyObject* g_globals = nullptr;  // borrowed: the module object owns it
constexpr std::size_t kMaxCallArgs = 16;
}  // namespace

bool optional_attr(PyObject* obj, PyObject* name, Ref& out) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value != nullptr) {
        out = Ref::steal(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        raise_current();
    }
    PyErr_Clear();
    return false;
}

// ---- calls -----------------------------------------------------------------

Ref call(PyObject* callable, std::initializer_list<PyObject*> positional,
         std::initializer_list<Kw> keywords) {
    // Slot 0 stays free so that the callee may prepend `self` in place
    // (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* stack[kMaxCallArgs + 1];
    std::size_t n = 1;
    if (positional.size() + keywords.size() > kMaxCallArgs) {
        raise(PyExc_SystemError, "too many arguments for a native call");
    }
    for (PyObject* arg : positional) {
        stack[n++] = arg;
    }
    Ref kwnames;
    if (keywords.size() != 0) {
        kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t i = 0;
        for (const Kw& kw : keywords) {
            PyTuple_SET_ITEM(kwnames.get(), i++, Ref::retain(kw.name).release());
            stack[n++] = kw.value;
        }
    }
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                          positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.get()));
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> positional) {
    PyObject* stack[kMaxCallArgs + 1];
    std::size_t n = 0;
    if (positional.size() + 1 > kMaxCallArgs) {
        raise(PyExc_SystemError, "too many arguments for a native call");
    }
    stack[n++] = obj;
    for (PyObject* arg : positional) {
        stack[n++] = arg;
    }
    return Ref::steal(PyObject_VectorcallMethod(name, stack, n, nullptr));
}

Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) {
    Ref empty;
    if (args == nullptr) {
        empty = Ref::steal(PyTuple_New(0));
        args = empty.get();
    }
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

// ---- values ----------------------------------------------------------------

Ref format(PyObject* obj) {
    if (PyUnicode_CheckExact(obj)) {
        return Ref::retain(obj);
    }
    return Ref::steal(PyObject_Format(obj, nullptr));
}

Ref concat(std::initializer_list<PyObject*> parts) {
    Ref list = Ref::steal(PyList_New(0));
    for (PyObject* part : parts) {
        check(PyList_Append(list.get(), part));
    }
    return Ref::steal(PyUnicode_Join(LM_TEXT(""), list.get()));
}

Ref make_tuple(std::initializer_list<PyObject*> items) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(tuple.get(), i++, Ref::retain(item).release());
    }
    return tuple;
}

// ---- module globals and imports ---------------------------------------------

PyObject* module_globals() { return g_globals; }
void set_module_globals(PyObject* globals) { g_globals = globals; }

Ref global(PyObject* name) {
    if (g_globals != nullptr) {
        PyObject* value = PyDict_GetItemWithError(g_globals, name);
        if (value != nullptr) {
            return Ref::retain(value);
        }
        if (PyErr_Occurred()) {
            raise_current();
        }
        PyObject* builtins = PyDict_GetItemWithError(g_globals, names().__builtins__);
        if (builtins == nullptr && PyErr_Occurred()) {
            raise_current();
        }
        if (builtins != nullptr) {
            Ref holder = Ref::retain(builtins);
            Ref found;
            if (PyDict_Check(builtins)) {
                PyObject* v = PyDict_GetItemWithError(builtins, name);
                if (v != nullptr) {
                    return Ref::retain(v);
                }
                if (PyErr_Occurred()) {
                    raise_current();
                }
            } else if (optional_attr(builtins, name, found)) {
                return found;
            }
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_current();
}

Ref import_module(const char* dotted) {
    Ref name = text(dotted);
    return Ref::steal(PyImport_ImportModuleLevelObject(name.get(), g_globals, nullptr, nullptr, 0));
}

Ref import_from(const char* module, const char* name) {
    Ref module_name = text(module);
    Ref attr = text(name);
    Ref fromlist = make_tuple({attr.get()});
    Ref mod = Ref::steal(
        PyImport_ImportModuleLevelObject(module_name.get(), g_globals, nullptr, fromlist.get(), 0));
    Ref value;
    if (!optional_attr(mod.get(), attr.get(), value)) {
        PyErr_Format(PyExc_ImportError, "cannot import name '%U' from '%U'", attr.get(),
                     module_name.get());
        raise_current();
    }
    return value;
}

// ---- exceptions --------------------------------------------------------------

bool error_is_exception() {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return true;
    }
    return false;
}

With::With(PyObject* manager) : uncaught_(std::uncaught_exceptions()) {
    Ref type = Ref::retain(reinterpret_cast<PyObject*>(Py_TYPE(manager)));
    Ref enter = getattr(type.get(), names().__enter__);
    Ref exit = getattr(type.get(), names().__exit__);
    exit_ = Ref::steal(PyMethod_New(exit.get(), manager));
    call(enter.get(), {manager});
}

With::~With() noexcept(false) {
    if (!thread_holds_gil()) {
        return;  // a daemon thread ended at interpreter exit (see ref.hpp)
    }
    if (std::uncaught_exceptions() > uncaught_) {
        // Unwinding: hand __exit__ the active exception, as `with` does. A
        // failing __exit__ leaves its own error set, which then propagates.
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        if (type != nullptr) {
            PyErr_NormalizeException(&type, &value, &tb);
            if (tb != nullptr) {
                PyException_SetTraceback(value, tb);
            }
        }
        PyObject* args[3] = {type ? type : Py_None, value ? value : Py_None, tb ? tb : Py_None};
        PyObject* result = PyObject_Vectorcall(exit_.get(), args, 3, nullptr);
        if (result != nullptr) {
            Py_DECREF(result);
            PyErr_Restore(type, value, tb);
        } else {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(tb);
        }
        return;
    }
    PyObject* args[3] = {Py_None, Py_None, Py_None};
    Ref result = Ref::steal(PyObject_Vectorcall(exit_.get(), args, 3, nullptr));
}

[[noreturn]] void raise_multiple_values(const char* function, PyObject* key) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function,
                 key);
    raise_current();
}

}  // namespace lm
