#include "core/caught.hpp"

#include <utility>

namespace lm {

Caught::Caught() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref type_ref = Ref::maybe(type);
    Ref value_ref = Ref::maybe(value);
    Ref tb_ref = Ref::maybe(tb);
    if (!tb_ref) {
        if (PyFrameObject* frame = PyEval_GetFrame()) {
            PyErr_Restore(type_ref.release(), value_ref.release(), nullptr);
            if (PyTraceBack_Here(frame) < 0) {
                // Only a failed allocation gets here; its error replaces ours.
                raise_current();
            }
            PyErr_Fetch(&type, &value, &tb);
            type_ref = Ref::maybe(type);
            value_ref = Ref::maybe(value);
            tb_ref = Ref::maybe(tb);
        }
    }
    if (tb_ref && value_ref) {
        PyException_SetTraceback(value_ref.get(), tb_ref.get());
    }
    value_ = std::move(value_ref);
    previous_ = Ref::maybe(PyErr_GetHandledException());
    PyErr_SetHandledException(value_.get());
}

Caught::~Caught() {
    if (!exiting_without_gil()) {
        PyErr_SetHandledException(previous_.get());
    }
}

bool raising_exception() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

}  // namespace lm
