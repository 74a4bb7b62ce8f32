// What a child process does first after os.fork().
//
// A forked child has one thread, the one that forked; every other thread of
// the parent is gone, and so is whatever it was doing, including any lock
// it held. Subsystems register native hooks here to make their state fit
// for the child: one os.register_at_fork(after_in_child=...) callable of
// the module's function type runs them in the order they were registered.
// Where the platform has no fork (Windows), nothing is registered.
//
// Native per-thread state needs no hook: the child's only thread is the
// one that forked, and its state describes its own frames, which go on in
// the child.
#pragma once

#include "core/ref.hpp"

namespace lm {

using ForkChildHook = void (*)();

// Adds `hook` to those run in the child. A hook that raises is reported as
// unraisable and the others still run.
void on_fork_child(ForkChildHook hook);

// The live objects of one subsystem that must be made fit for a child,
// held weakly. Each subsystem keeps its own in process state:
//
//   struct LiveHandlers : ForkRegistry {};
//   ForkRegistry& registry() { return process_state<LiveHandlers>(); }
class ForkRegistry {
public:
    // The first call makes the collection, a new, empty weakref.<kind>()
    // (WeakSet, WeakKeyDictionary), and adds `hook` to those run in the
    // child, where it goes through the collection. Later calls find it made
    // and do nothing.
    void init(const char* kind, ForkChildHook hook);

    // The collection, borrowed; null before init().
    PyObject* get() const { return live_.get(); }

private:
    Ref live_;
};

}  // namespace lm
