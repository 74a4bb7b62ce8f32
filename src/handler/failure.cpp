#include "handler/failure.hpp"

#include "core/py.hpp"

namespace lm::handler {

void print_to_stderr(PyObject* line) {
    Ref sys = import_module("sys");
    Ref stderr_stream = getattr(sys.get(), LM_TEXT("stderr"));
    if (stderr_stream.get() == Py_None) {
        // No standard error (closed at start-up, or set to None): the line
        // is dropped. print(file=None) would write it to standard output,
        // among the program's own output.
        return;
    }
    Ref print = module_global(LM_TEXT("print"));
    call(print.get(), {line}, {Kw{LM_TEXT("file"), stderr_stream.get()}});
}

}  // namespace lm::handler
