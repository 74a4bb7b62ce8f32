// The body of a Python `except Exception as e:` clause, for native code.
#pragma once

#include "core/ref.hpp"

namespace lm {

// The scope of an `except Exception as e:` block. Made inside a catch of
// PyErrOccurred once the error is known to be an Exception: it takes the
// error out of the error indicator and makes it the exception being handled
// (what sys.exc_info() answers, and the __context__ of anything raised in
// the block) until the scope ends, when the previous one comes back.
//
// An error raised by native code has no traceback, since no Python frame
// lies between the raise and this catch; the calling frame is then put in
// as the traceback, the place a Python emit would name. handleError reads
// the frame from there.
class Caught {
public:
    Caught();
    ~Caught();
    Caught(const Caught&) = delete;
    Caught& operator=(const Caught&) = delete;

    PyObject* value() const { return value_.get(); }

private:
    Ref value_;
    Ref previous_;
};


}  // namespace lm
