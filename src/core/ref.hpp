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

#include <atomic>
#include <cassert>
#include <utility>

namespace lm {

// Interpreter exit and daemon threads.
//
// Once the interpreter has begun to exit (its atexit callbacks have run),
// a daemon thread that tries to take the GIL back is ended on the spot with
// pthread_exit, which unwinds the thread's C++ frames without the GIL. The
// destructors that run during that unwinding must then leave every object
// alone: touching a reference count there races with the finalising main
// thread. exiting_without_gil() tells them so; it costs one relaxed load on
// every other path.
//
// Whether this thread holds the GIL is asked of its own thread state, not
// of PyGILState_Check(), which answers yes for every thread once any
// subinterpreter has existed in the process.
namespace detail {
extern std::atomic<bool> g_interpreter_exiting;
}
void mark_interpreter_exiting() noexcept;
bool this_thread_holds_gil() noexcept;
inline bool exiting_without_gil() noexcept {
    return detail::g_interpreter_exiting.load(std::memory_order_relaxed) && !this_thread_holds_gil();
}

// Thrown when a Python exception is set and must propagate. Debug builds
// check that one is set at the throw.
struct PyErrOccurred {
    PyErrOccurred() noexcept { assert(PyErr_Occurred() != nullptr); }
};

[[noreturn]] inline void raise_current() { throw PyErrOccurred{}; }

// Sets a Python exception and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PyErrOccurred{};
}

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
        assert(p != nullptr);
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
        if (p_ != nullptr && !exiting_without_gil()) {
            Py_DECREF(p_);
        }
    }

    PyObject* get() const noexcept { return p_; }
    // Hands the reference to the caller (for returning to CPython, or to a
    // C API call that steals).
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept {
        Ref discarded;
        discarded.swap(*this);
    }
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
