// The body of WindowsSafeRotatingFileHandler.emit, shared by the method and
// by callers that already hold the record's line.
//
// emit() formats the record through the handler's own format(); a caller
// that has the formatted line at hand (the Logger's direct road) passes it
// through a RecordText instead, and the record itself is made only when a
// failure has to be handed to handleError.
#pragma once

#include "core/ref.hpp"

namespace lm::handler {

// What emit needs of the record it writes.
class RecordText {
public:
    // The record formatted by `handler`, followed by one "\n".
    virtual Ref line(PyObject* handler) = 0;
    // The record itself, for handleError.
    virtual PyObject* record() = 0;
    // The size test: self._should_rollover(). A caller that knows the
    // method and the stream are as the class made them may answer it with
    // a cheaper measure of the same size.
    virtual Ref should_rollover(PyObject* handler);
    // stream.write(line) and stream.flush() in one, by a caller that knows
    // the stream and has the line without format(); false when nothing was
    // written: line() is then asked, and the stream's own methods called.
    // When it raises, `failed` is the line it was writing.
    virtual bool write(PyObject* handler, PyObject* stream, Ref& failed);
    // handler.stream and handler._lock: what getattr answers, which a
    // caller that knows the handler unchanged may answer from what it knows.
    virtual Ref stream(PyObject* handler);
    virtual Ref lock(PyObject* handler);
    // Called before emit runs anything that may run Python code or let
    // another thread run (the handler's lock, a rollover, a reopen): what a
    // caller knows of the handler must be found again after it.
    virtual void code_may_run();

protected:
    ~RecordText() = default;
};

// Under the handler's `_lock`: the size test, the rollover, the reopen,
// then write and flush of the line; an Exception goes to handleError.
void emit_record(PyObject* self, RecordText& text);

}  // namespace lm::handler
