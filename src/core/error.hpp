// The boundary between CPython and native code.
//
// Every function that CPython calls (vectorcall, slots, getters, module
// slots) runs its body through entry(): a thrown PyErrOccurred becomes the
// failure value of that slot, a C++ allocation failure becomes MemoryError.
// No other code catches PyErrOccurred except to implement a Python
// "try/except" (see except_exception and except_kind in flow.hpp).
//
// entry() is deliberately not noexcept: the unwinding with which the
// interpreter ends a daemon thread at exit (see ref.hpp) must pass through
// it, not terminate the process.
#pragma once

#include <new>
#include <type_traits>

#include "core/ref.hpp"

namespace lm {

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
