// Which handlers' `_lock` the running thread holds.
//
// `_lock` is a plain threading.Lock, and format() and handleError() run
// while emit holds it. A formatter or error hook that logs through the same
// handler would call emit (or close) again on the same thread and wait
// forever for a lock that only it can release. Each thread therefore keeps
// a stack of the handlers whose lock it holds; emit and close look there
// before they acquire. Python threads are OS threads, so a C++ thread_local
// is exactly per Python thread, and it needs no attribute on the handler.
#pragma once

#include "core/ref.hpp"

namespace lm::handler {

// Marks `handler` as locked by this thread for the scope's lifetime. Make
// it right after the lock is acquired, so that it ends before the release.
class HeldLock {
public:
    explicit HeldLock(PyObject* handler);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // True once a nested close() asked for the stream to be closed when the
    // current holder is done with it.
    bool close_requested() const;

    // Whether this thread holds `handler`'s lock.
    static bool held(PyObject* handler);
    // Records a close() that arrived while this thread holds the lock;
    // false when it does not hold it.
    static bool request_close(PyObject* handler);
};

}  // namespace lm::handler
