/*
 * Swaps the raised error into the interpreter's handled-exception slot and puts the saved one back
 * at scope end, so these scopes must nest.
 */
#include "core/caught.hpp"

#include "core/interpreter.hpp"

#include <utility>

namespace lm {

Caught::Caught() {
    Ref exception = take_raised_exception();
    if (exception) {
        const Ref traceback = Ref::maybe(PyException_GetTraceback(exception.get()));
        PyFrameObject* frame = PyEval_GetFrame();
        if (!traceback && frame != nullptr) {
            // PyTraceBack_Here extends the error held in the indicator, so the exception goes back
            // there for the call.
            set_raised_exception(std::move(exception));
            if (PyTraceBack_Here(frame) < 0) {
                // Only a failed allocation gets here; its error replaces ours.
                raise_current();
            }
            exception = take_raised_exception();
        }
    }
    value_ = std::move(exception);
    previous_ = Ref::maybe(PyErr_GetHandledException());
    PyErr_SetHandledException(value_.get());
}

Caught::~Caught() {
    // Without the lock, no interpreter state may be touched.
    if (!exiting_without_gil()) {
        PyErr_SetHandledException(previous_.get());
    }
}

}  // namespace lm
