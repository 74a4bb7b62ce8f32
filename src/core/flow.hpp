// Python's control flow around errors, for native code: each statement
// has one helper here. Outside these helpers, PyErrOccurred is caught only
// by the boundary (entry() in error.hpp), by a try whose except clauses
// test for more than one kind, and where a catch must undo something
// before the error is passed on.
//
//   try: body()                              except_exception(body)
//   except Exception: pass
//
//   try: body()                              except_exception(body, handler)
//   except Exception as e: handler(e)        (handler runs in a Caught scope,
//                                            and may take it: handler(e))
//
//   try: body()                              except_exception(body, [handler,]
//   except RecursionError: raise                              Reraise::recursion)
//   except Exception [as e]: handler()
//
//   try: body()                              except_kind(body, PyExc_X)
//   except X: pass                           (false when X was caught)
//
//   try: body()                              except_kind(body, PyExc_X, report)
//   except X: report the error               (report runs with the error still
//                                            set, as PyErr_WriteUnraisable
//                                            takes it; what it leaves is
//                                            cleared)
//
//   try: body()                              try_finally(body, final)
//   finally: final()
//
//   for item in iterable: f(item)            for_each(iterable, f)
//
//   raise   (in an except block)             reraise(e)
//
// except_exception returns true when body completed, false when an
// Exception was caught; anything else (KeyboardInterrupt, SystemExit)
// propagates, as it does past `except Exception`.
#pragma once

#include <type_traits>
#include <utility>

#include "core/caught.hpp"
#include "core/interpreter.hpp"
#include "core/py.hpp"

namespace lm {

enum class Reraise { nothing, recursion };

namespace detail {

// The test of the except clause, on the error being raised.
inline bool caught_by(Reraise reraise) {
    if (reraise == Reraise::recursion && PyErr_ExceptionMatches(PyExc_RecursionError)) {
        return false;
    }
    return PyErr_ExceptionMatches(PyExc_Exception) != 0;
}

struct Pass {
    void operator()() const {}
};

}  // namespace detail

template <class Body, class Handler = detail::Pass>
bool except_exception(Body&& body, Handler&& handler = {}, Reraise reraise = Reraise::nothing) {
    try {
        body();
        return true;
    } catch (const PyErrOccurred&) {
        if (!detail::caught_by(reraise)) {
            throw;
        }
    }
    if constexpr (std::is_same_v<std::decay_t<Handler>, detail::Pass>) {
        PyErr_Clear();
    } else if constexpr (std::is_invocable_v<Handler, const Caught&>) {
        Caught e;
        handler(e);
    } else {
        Caught e;
        handler();
    }
    return false;
}

// try: body()
// except <kind>: pass   (or: report the error)
// True when body completed; false when an exception of `kind` (a
// subclass included) was caught and cleared. Anything else propagates.
// `report`, when given, runs first, with the caught error still set.
template <class Body, class Report = detail::Pass>
bool except_kind(Body&& body, PyObject* kind, Report&& report = {}) {
    try {
        body();
        return true;
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(kind)) {
            throw;
        }
    }
    report();
    PyErr_Clear();
    return false;
}

// `raise` inside an except block: the caught exception again, with its
// traceback.
[[noreturn]] inline void reraise(const Caught& e) {
    set_raised_exception(Ref::retain(e.value()));
    raise_current();
}

template <class Body>
bool except_exception(Body&& body, Reraise reraise) {
    return except_exception(std::forward<Body>(body), detail::Pass{}, reraise);
}

// What the interpreter does when a `finally:` or `except` block raises
// while `pending` (from take_raised_exception) was being raised: the error
// now set gets `pending` as its __context__. With no error set, `pending`
// is raised again.
void chain_exceptions(Ref pending);

template <class Body, class Final>
void try_finally(Body&& body, Final&& final) {
    try {
        body();
    } catch (const PyErrOccurred&) {
        Ref pending = take_raised_exception();
        try {
            final();
        } catch (const PyErrOccurred&) {
            chain_exceptions(std::move(pending));
            throw;
        }
        set_raised_exception(std::move(pending));
        throw;
    }
    final();
}

// f(item) for each item, given as a const Ref&; an f that returns bool
// stops the loop by returning false (`break`).
template <class F>
void for_each(PyObject* iterable, F&& f) {
    Ref iterator = Ref::steal(PyObject_GetIter(iterable));
    while (Ref item = Ref::maybe(PyIter_Next(iterator.get()))) {
        if constexpr (std::is_same_v<std::invoke_result_t<F&, const Ref&>, bool>) {
            if (!f(item)) {
                return;
            }
        } else {
            f(item);
        }
    }
    if (PyErr_Occurred()) {
        raise_current();
    }
}

}  // namespace lm
