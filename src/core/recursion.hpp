// Recursion through the module's own native code.
//
// A module function that calls back into Python (a callback, a formatter, a
// stand-in default logger) and is called again from there nests native
// frames that the interpreter's recursion limit does not see: each level
// costs a few kilobytes of C stack and only one Python frame. Every call
// of a module function therefore counts as one level against the
// recursion limit, and the C stack that nested module calls take on one
// thread is bounded as well, so that a thread with a small stack gets a
// RecursionError instead of a crash.
#pragma once

#include "core/py.hpp"
#include "core/ref.hpp"

namespace lm {

// One level of module code on this thread for the scope's lifetime. The
// constructor raises RecursionError (and throws PyErrOccurred) when the
// recursion limit or the stack bound is reached.
class NativeLevel {
public:
    NativeLevel();
    ~NativeLevel();
    NativeLevel(const NativeLevel&) = delete;
    NativeLevel& operator=(const NativeLevel&) = delete;

private:
    // This thread's count of levels, reached once, when the level begins.
    int& depth_;
};

}  // namespace lm
