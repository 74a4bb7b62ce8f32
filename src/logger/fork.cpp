// A Logger inherited by a forked child.
//
// Each process writes a file of its own, `<stem>_<pid>.log`. A Logger that
// a child inherits goes on in the child's own file, named by the same rule
// with the child's process id, so that no two processes write into one
// file or roll it over. What stays as it was: the named logger (its name
// still carries the process id of the Logger's creation) and every
// attribute but actual_log_file and the file handler's baseFilename. The
// retention thread does not survive the fork; the child has none for an
// inherited Logger (force_cleanup() still runs a pass).
//
// The file handler has by then been made fit for the child (a fresh lock,
// its stream given up; see handler/fork.cpp), so its next record opens the
// new file.
#include "core/state.hpp"
#include "core/flow.hpp"
#include "core/fork.hpp"
#include "logger/logger.hpp"

namespace lm::logger {

namespace {

// weakref.WeakKeyDictionary: live Logger -> the process id in its file's
// name.
struct LiveLoggers : ForkRegistry {};
ForkRegistry& registry() { return process_state<LiveLoggers>(); }

void follow_child(PyObject* self, PyObject* named_pid, PyObject* pid) {
    Ref actual;
    if (!optional_attr(self, LM_TEXT("actual_log_file"), actual)) {
        return;
    }
    Ref file_name = getattr(actual.get(), LM_TEXT("name"));
    Ref old_suffix = concat({LM_TEXT("_"), format(named_pid).get(), LM_TEXT(".log")});
    if (!PyUnicode_Check(file_name.get()) ||
        !truthy(call_method(file_name.get(), LM_TEXT("endswith"), {old_suffix.get()}).get())) {
        return;  // not a name this Logger made
    }
    const Py_ssize_t stem_length =
        PyUnicode_GET_LENGTH(file_name.get()) - PyUnicode_GET_LENGTH(old_suffix.get());
    Ref stem = Ref::steal(PyUnicode_Substring(file_name.get(), 0, stem_length));
    Ref new_name = concat({stem.get(), LM_TEXT("_"), format(pid).get(), LM_TEXT(".log")});
    Ref moved = call_method(actual.get(), LM_TEXT("with_name"), {new_name.get()});

    Ref path = os_path();
    Ref file_handler;
    if (optional_attr(self, LM_TEXT("file_handler"), file_handler)) {
        Ref handler_file;
        Ref old_path = call_method(path.get(), LM_TEXT("abspath"), {str(actual.get()).get()});
        if (optional_attr(file_handler.get(), LM_TEXT("baseFilename"), handler_file) &&
            compare(handler_file.get(), old_path.get(), Py_EQ)) {
            Ref new_path =
                call_method(path.get(), LM_TEXT("abspath"), {str(moved.get()).get()});
            setattr(file_handler.get(), LM_TEXT("baseFilename"), new_path.get());
        }
    }
    setattr(self, LM_TEXT("actual_log_file"), moved.get());
}

void after_fork_in_child() {
    Ref pid = call_method(module_global(LM_TEXT("os")).get(), LM_TEXT("getpid"));
    Ref items = call_method(registry().get(), LM_TEXT("items"));
    Ref live = Ref::steal(PySequence_List(items.get()));
    const Py_ssize_t n = PyList_GET_SIZE(live.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* pair = PyList_GET_ITEM(live.get(), i);
        PyObject* self = PyTuple_GET_ITEM(pair, 0);
        PyObject* named_pid = PyTuple_GET_ITEM(pair, 1);
        if (compare(named_pid, pid.get(), Py_EQ)) {
            continue;
        }
        // One Logger that cannot follow does not keep the others back.
        except_exception([&] { follow_child(self, named_pid, pid.get()); });
        check(PyObject_SetItem(registry().get(), self, pid.get()));
    }
}

}  // namespace

void init_fork_registry() { registry().init("WeakKeyDictionary", after_fork_in_child); }

void register_for_fork(PyObject* self, PyObject* pid) {
    check(PyObject_SetItem(registry().get(), self, pid));
}

}  // namespace lm::logger
