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

#include <cstddef>
#include <vector>

#include "core/ref.hpp"

namespace lm::handler {

// A record that a nested emit left for the holder: its line and the record
// itself, for handleError.
struct Deferred {
    Ref line;
    Ref record;
};

// This thread's innermost holder, reached once per emit: a thread-local
// costs a lookup at each use from a shared library.
class HeldLock;
using Holders = HeldLock*;
Holders& this_thread_holders() noexcept;

// Marks `handler` as locked by this thread for the scope's lifetime. Make
// it before the lock is acquired and end it after the release: what the
// acquire and the release run (the collector, a signal handler) may log
// too, and must not wait for the lock either. Each holder lives in its
// scope's frame and links to the one it is nested in; nested holders are
// properly nested scopes, so only the innermost one ever ends.
class HeldLock {
public:
    // How many nested records one holder keeps at most.
    static constexpr int kMaxDeferred = 1000;

    HeldLock(Holders& holders, PyObject* handler) noexcept
        : holders_(holders), outer_(holders), handler_(handler) {
        holders_ = this;
    }
    explicit HeldLock(PyObject* handler) noexcept : HeldLock(this_thread_holders(), handler) {}
    ~HeldLock() { holders_ = outer_; }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

    // True once a nested close() asked for the stream to be closed when the
    // current holder is done with it.
    bool close_requested() const noexcept { return close_requested_; }

    // Takes the oldest record left by a nested emit; false when none is left.
    bool next_deferred(Deferred& out);
    // Whether a record left by a nested emit waits to be taken.
    bool has_deferred() const noexcept { return next_ != deferred_.size(); }
    // Whether a nested call left anything: a record or a close.
    bool nested_left() const noexcept { return close_requested_ || has_deferred(); }

    // Whether this thread holds `handler`'s lock.
    static bool held(Holders holders, PyObject* handler) noexcept;
    static bool held(PyObject* handler) noexcept { return held(this_thread_holders(), handler); }
    // Records a close() that arrived while this thread holds the lock;
    // false when it does not hold it.
    static bool request_close(PyObject* handler) noexcept;
    // Leaves a nested record with this thread's holder of `handler`'s lock;
    // false when that holder already keeps kMaxDeferred of them (or none
    // holds it).
    static bool defer(PyObject* handler, Deferred record);

private:
    static HeldLock* find(Holders holders, PyObject* handler) noexcept;

    Holders& holders_;
    HeldLock* const outer_;
    PyObject* const handler_;  // borrowed: the holder's frame keeps it alive
    bool close_requested_ = false;
    // Oldest first; those before `next_` are taken. A vector, so that the
    // common holder, which nothing nested meets, allocates nothing.
    std::vector<Deferred> deferred_;
    std::size_t next_ = 0;
};

}  // namespace lm::handler
