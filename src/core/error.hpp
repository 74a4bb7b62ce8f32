// The boundary between CPython and native code.
//
// Every function that CPython calls (vectorcall, slots, getters, module
// slots) runs its body through entry(): a thrown PyErrOccurred becomes the
// failure value of that slot, a C++ allocation failure becomes MemoryError.
// No other code catches PyErrOccurred except to implement a Python
// "try/except" (see except_exception in py.hpp).
#pragma once

#include <new>
#include <type_traits>

#include "core/ref.hpp"

namespace lm {

//
// entry() is deliberately not noexcept: when the interpreter ends a daemon
// thread at exit (pthread_exit, which unwinds the stack on glibc), the
// unwinding must pass through our frames as it passes through C frames; a
// noexcept frame would turn it into std::terminate. Every exception of our
// own is caught here.
template <class Body>
auto entry(Body&& body) {
    using Result = std::invoke_result_t<Body>;
    static_assert(std::is_same_v<Result, PyObject*> || std::is_same_v<Result, int>,
                  "entry points return PyObject* or int");
    constexpr Result failure = [] {
        if constexpr (std::is_same_v<Result, int>) {
            return -1;
        } else {
            return static_cast<PyObject*>(nullptr);
        }
    }();
    try {
        return body();
    } catch (const PyErrOccurred&) {
        return failure;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return failure;
    }
}

}  // namespace lm
