// Owned references and the one error convention of the module.
//
// Every PyObject* that native code owns lives in a Ref. A Ref is made by a
// named constructor that says what happens to the reference count:
//
//   Ref::steal(p)   takes over a new reference that a C API call returned;
//                   a null p means the call failed, so steal throws
//                   PyErrOccurred (the Python error is already set).
//   Ref::retain(p)  takes a new reference to a borrowed, non-null object.
//   Ref::maybe(p)   takes over a new reference that may legitimately be
//                   null (no error set); the caller tests the Ref.
//
// Method bodies therefore never call Py_INCREF/Py_DECREF themselves: an
// early return or a thrown error releases whatever the body held.
//
// Errors: a C API failure inside native code is turned into a thrown
// PyErrOccurred at the point of failure, and caught in exactly one place per
// Python entry point (see entry() in error.hpp), which returns the value
// that tells CPython "an exception is set".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace lm {

// Thrown when a Python exception is set and must propagate.
struct PyErrOccurred {};

[[noreturn]] inline void raise_current() { throw PyErrOccurred{}; }

// Sets a Python exception and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrOccurred{};
}

// False on a thread that does not hold the GIL. At interpreter exit, a
// daemon thread that wakes up (from time.sleep, file I/O, a lock) is ended
// by the interpreter with pthread_exit, which on glibc unwinds the thread's
// C++ frames and runs their destructors without the GIL while the main
// thread finalizes; those destructors must then leave every object alone
// (the process is about to end, so nothing is lost).
inline bool thread_holds_gil() noexcept { return PyGILState_Check() != 0; }

class Ref {
public:
    Ref() noexcept = default;

    static Ref steal(PyObject* p) {
        if (p == nullptr) {
            throw PyErrOccurred{};
        }
        return Ref(p);
    }
    static Ref retain(PyObject* p) noexcept {
        Py_INCREF(p);
        return Ref(p);
    }
    static Ref maybe(PyObject* p) noexcept { return Ref(p); }

    Ref(const Ref& other) noexcept : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr && thread_holds_gil()) {
            Py_DECREF(p_);
        }
    }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for returning to CPython, or to a
    // C API call that steals).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Ref().swap(*this); }
    void swap(Ref& other) noexcept { std::swap(p_, other.p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Checks the -1 / 0 result convention of C API calls that return int.
inline int check(int status) {
    if (status < 0) {
        throw PyErrOccurred{};
    }
    return status;
}

}  // namespace lm
