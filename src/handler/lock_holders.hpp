// Which handlers' `_lock` the running thread holds, and the records that
// arrived while it held them.
//
// `_lock` is a plain threading.Lock, and format() and handleError() run
// while emit holds it. A formatter or error hook that logs through the same
// handler would call emit (or close) again on the same thread and wait
// forever for a lock that only it can release; so would a signal handler,
// a finalizer run by the collector or a weakref callback that logs while a
// record is being written. Each thread therefore keeps a stack of the
// handlers whose lock it holds; emit and close look there before they
// acquire. A nested emit leaves its record, already formatted, with the
// holder, which writes it once its own record is whole. Python threads are
// OS threads, so a C++ thread_local is exactly per Python thread, and it
// needs no attribute on the handler.
#pragma once

#include "core/ref.hpp"

namespace lm::handler {

// A record that a nested emit left for the holder: its line and the record
// itself, for handleError.
struct Deferred {
    Ref line;
    Ref record;
};

// Marks `handler` as locked by this thread for the scope's lifetime. Make
// it before the lock is acquired and end it after the release: what the
// acquire and the release run (the collector, a signal handler) may log
// too, and must not wait for the lock either.
class HeldLock {
public:
    // How many nested records one holder keeps at most.
    static constexpr int kMaxDeferred = 1000;

    explicit HeldLock(PyObject* handler);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // True once a nested close() asked for the stream to be closed when the
    // current holder is done with it.
    bool close_requested() const;

    // Takes the oldest record left by a nested emit; false when none is left.
    bool next_deferred(Deferred& out);
    // Whether a record left by a nested emit waits to be taken.
    bool has_deferred() const;

    // Whether this thread holds `handler`'s lock.
    static bool held(PyObject* handler);
    // Records a close() that arrived while this thread holds the lock;
    // false when it does not hold it.
    static bool request_close(PyObject* handler);
    // Leaves a nested record with this thread's holder of `handler`'s lock;
    // false when that holder already keeps kMaxDeferred of them (or none
    // holds it).
    static bool defer(PyObject* handler, Deferred record);

    // A thread's stack of holders (lock_holders.cpp).
    struct Stack;

private:
    // This thread's stack, reached once, when the holder is made: a
    // thread-local costs a lookup at each use from a shared library.
    Stack& stack_;
};

}  // namespace lm::handler
