// Logger.log's direct road.
//
// The ordinary road of a record runs the standard library's Python code:
// makeRecord and LogRecord, Logger.handle and callHandlers, Handler.handle,
// Formatter.format once per handler, StreamHandler.emit and flush. When the
// named logger, its handlers, their formatters and every function that code
// would call are the standard ones, the bytes it writes are fixed by the
// record's fields alone, and the direct road writes them itself: it takes
// the same locks, calls the same streams' write and flush, runs the file
// handler's own emit, calls the callback with the same text and hands every
// failure to handleError with a real LogRecord.
//
// Whether the direct road applies is decided on every record, from the
// change detection of core/interpreter.hpp over the dictionaries and
// classes involved (any change of them is seen) and from what no watcher
// sees, read again each time (list contents, classes of instances, the
// stream's state, the thread, a tracer), so a patched function, a new
// filter, a replaced formatter or stream is seen at the next record.
// Anything unusual takes the ordinary road.
//
// Tests force the ordinary road without any switch of the module: the road
// applies only to a named logger of the exact type logging.Logger, so
// giving the named logger a subclass that adds nothing
// (`logger.logger.__class__ = type("Plain", (logging.Logger,), {})`) sends
// every record down the ordinary road and changes nothing else.
#pragma once

#include "core/function.hpp"
#include "core/interpreter.hpp"
#include "core/ref.hpp"

namespace lm::logger::direct_road {

#if LM_DIRECT_ROAD

// Takes the standard library's objects that the direct road stands in for,
// as they are when the module is imported. `ns` is the module namespace,
// with logging, time, os, threading and WindowsSafeRotatingFileHandler bound.
void capture_originals(PyObject* ns);

// Logs `message` (already carrying any exception text) at `level` for the
// Logger `self`. True: the record is done. False: the ordinary road must
// run; `frame` then holds logging.currentframe()'s answer when the direct
// road already took it (and raised its audit event), and stays empty
// otherwise. Exceptions propagate as on the ordinary road.
// `args`, when not null, is the call whose extra positional arguments the
// message is formatted with, `message % args.varargs()`, a formatting known
// to be harmless (core/percent.hpp) that is not done yet: it is done where
// something would see the message, and a False answer leaves it to the
// caller.
bool log(PyObject* self, PyObject* message, const Args* args, PyObject* level, Ref& frame);

#else
// A build without the direct road (the stable ABI): the ordinary road
// carries every record.
inline void capture_originals(PyObject*) {}
inline bool log(PyObject*, PyObject*, const Args*, PyObject*, Ref&) { return false; }
#endif

}  // namespace lm::logger::direct_road
