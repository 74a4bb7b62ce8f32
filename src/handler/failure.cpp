#include "handler/failure.hpp"

#include "core/py.hpp"

namespace lm::handler {

Caught::Caught() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb == nullptr) {
        PyFrameObject* frame = PyEval_GetFrame();
        if (frame != nullptr) {
            PyErr_Restore(type, value, tb);
            if (PyTraceBack_Here(frame) < 0) {
                // Only a failed allocation gets here; its error replaces ours.
                raise_current();
            }
            PyErr_Fetch(&type, &value, &tb);
        }
    }
    if (tb != nullptr) {
        PyException_SetTraceback(value, tb);
    }
    Py_XDECREF(type);
    Py_XDECREF(tb);
    value_ = Ref::maybe(value);
    previous_ = Ref::maybe(PyErr_GetHandledException());
    PyErr_SetHandledException(value_.get());
}

Caught::~Caught() {
    if (!exiting_without_gil()) {
        PyErr_SetHandledException(previous_.get());
    }
}

bool raising_exception() { return PyErr_ExceptionMatches(PyExc_Exception) != 0; }

void print_to_stderr(PyObject* line) {
    Ref sys = import_module("sys");
    Ref stderr_stream = getattr(sys.get(), LM_TEXT("stderr"));
    Ref print = global(LM_TEXT("print"));
    call(print.get(), {line}, {Kw{names().file, stderr_stream.get()}});
}

}  // namespace lm::handler
