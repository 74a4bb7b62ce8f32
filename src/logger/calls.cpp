// Method calls with keyword arguments, shared by the Logger's files.
#include "logger/logger.hpp"

namespace lm::logger {

Ref call_method_kw(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> positional,
                   std::initializer_list<Kw> keywords) {
    constexpr std::size_t kMax = 16;
    PyObject* stack[kMax];
    // The receiver takes one of the 16 slots, so at most 15 arguments fit; the check comes before
    // the first write to the array.
    if (1 + positional.size() + keywords.size() > kMax) {
        raise(PyExc_SystemError, "too many arguments for a native call");
    }
    std::size_t n = 0;
    stack[n++] = obj;
    for (PyObject* arg : positional) {
        stack[n++] = arg;
    }
    Ref kwnames;
    if (keywords.size() != 0) {
        kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t i = 0;
        for (const Kw& kw : keywords) {
            // PyTuple_SET_ITEM steals a reference, hence the retain; the values on the stack stay
            // borrowed.
            PyTuple_SET_ITEM(kwnames.get(), i++, Ref::retain(kw.name).release());
            stack[n++] = kw.value;
        }
    }
    // The count includes obj but not keyword values: one positional and two keywords fill four
    // slots and pass 2.
    return Ref::steal(PyObject_VectorcallMethod(name, stack, (1 + positional.size()),
                                                kwnames.get()));
}

}  // namespace lm::logger
