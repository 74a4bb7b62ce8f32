// The file handler in a forked child.
//
// In the child every live handler gets a fresh `_lock`: the parent's may
// have been held by a thread that does not exist there, and would then
// never be released. Its stream is given up without being flushed, since
// what it buffers at the moment of the fork is a record that one of the
// parent's threads was writing, which the parent completes; the next record
// of the child reopens the file.
#include "core/state.hpp"
#include "handler/fork.hpp"

#include "core/flow.hpp"
#include "core/fork.hpp"
#include "core/py.hpp"

namespace lm::handler {

namespace {

// weakref.WeakSet of the live handlers.
struct LiveHandlers : ForkRegistry {};
ForkRegistry& registry() { return process_state<LiveHandlers>(); }

void renew_handler(PyObject* handler) {
    Ref threading = module_global(LM_TEXT("threading"));
    Ref lock = call_method(threading.get(), LM_TEXT("Lock"));
    setattr(handler, LM_TEXT("_lock"), lock.get());
    Ref stream;
    if (optional_attr(handler, LM_TEXT("stream"), stream) && stream.get() != Py_None) {
        close_unflushed(stream.get());
        setattr(handler, LM_TEXT("stream"), Py_None);
    }
}

void after_fork_in_child() {
    Ref live = Ref::steal(PySequence_List(registry().get()));
    const Py_ssize_t n = PyList_GET_SIZE(live.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        renew_handler(PyList_GET_ITEM(live.get(), i));
    }
}

}  // namespace

void init_fork_registry() { registry().init("WeakSet", after_fork_in_child); }

void register_for_fork(PyObject* handler) {
    call_method(registry().get(), LM_TEXT("add"), {handler});
}

void close_unflushed(PyObject* stream) {
    except_exception([&] {
        Ref buffer = getattr(stream, LM_TEXT("buffer"));
        Ref raw = getattr(buffer.get(), LM_TEXT("raw"));
        call_method(raw.get(), LM_TEXT("close"));
    });
    except_exception([&] { call_method(stream, LM_TEXT("close")); });
}

}  // namespace lm::handler
