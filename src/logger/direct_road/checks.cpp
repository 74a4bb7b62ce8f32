// What must hold for the direct road: the global layer, the calling
// thread and the Logger instance's class.
#include "logger/direct_road/internal.hpp"

#include <utility>

namespace lm::logger::direct_road {

namespace {

void watch(GlobalLayer& g, PyObject* dict) {
    g.dicts.push_back({Ref::retain(dict), look(dict)});
}

bool watch_type(GlobalLayer& g, PyTypeObject* type) {
    Seen seen;
    if (!look(type, seen)) {
        return false;
    }
    g.types.push_back({type, seen});
    return true;
}

// A module attribute: `module_dict[name] is expected`.
bool is_entry(PyObject* dict, PyObject* name, PyObject* expected) {
    return expected != nullptr && dict_item(dict, name) == expected;
}

}  // namespace

// Rebuilds the global layer. Each object is watched before its contents
// decide anything, so a refusal stays valid until one of them changes.
bool build_global_layer(GlobalLayer& g) {
    Originals& o = originals();
    g.size_test = false;
    g.dicts.clear();
    g.types.clear();
    g.level_to_name.reset();
    g.name_to_level.reset();
    g.active.reset();
    g.day_time.reset();
    g.clock_time.reset();
    g.second = 0;
    for (int i = 0; i < GlobalLayer::kNames; ++i) {
        g.filenames[i].reset();
        g.basenames[i].reset();
    }
    if (!o.captured) {
        return false;
    }

    PyObject* ns = module_namespace();
    watch(g, ns);
    if (!is_entry(ns, LM_TEXT("logging"), o.logging.get())) {
        return false;
    }

    PyObject* logging = PyModule_GetDict(o.logging.get());
    watch(g, logging);
    if (!is_entry(logging, LM_TEXT("currentframe"), o.currentframe.get()) ||
        !is_entry(logging, LM_TEXT("Formatter"), o.formatter.get()) ||
        !is_entry(logging, LM_TEXT("_logRecordFactory"), o.log_record.get()) ||
        !is_entry(logging, LM_TEXT("getLevelName"), o.get_level_name.get()) ||
        !is_entry(logging, LM_TEXT("time"), o.time.get()) || !is_entry(logging, LM_TEXT("os"), o.os.get()) ||
        !is_entry(logging, LM_TEXT("threading"), o.threading.get()) ||
        !is_entry(logging, LM_TEXT("sys"), o.sys.get())) {
        return false;
    }
    bool log_threads = false, log_processes = false, log_multiprocessing = false;
    if (!plain_flag(dict_item(logging, LM_TEXT("logThreads")), log_threads) || !log_threads ||
        !plain_flag(dict_item(logging, LM_TEXT("logProcesses")), log_processes) ||
        !plain_flag(dict_item(logging, LM_TEXT("logMultiprocessing")), log_multiprocessing)) {
        return false;
    }
    PyObject* level_to_name = dict_item(logging, LM_TEXT("_levelToName"));
    PyObject* name_to_level = dict_item(logging, LM_TEXT("_nameToLevel"));
    if (level_to_name == nullptr || !PyDict_CheckExact(level_to_name) ||
        name_to_level == nullptr || !PyDict_CheckExact(name_to_level)) {
        return false;
    }
    // The callback's Formatter(...) finds its style in _STYLES["%"].
    PyObject* styles = dict_item(logging, LM_TEXT("_STYLES"));
    if (styles == nullptr || !PyDict_CheckExact(styles)) {
        return false;
    }
    watch(g, styles);
    PyObject* percent = dict_item(styles, LM_TEXT("%"));
    if (percent == nullptr || !PyTuple_CheckExact(percent) || PyTuple_GET_SIZE(percent) < 1 ||
        PyTuple_GET_ITEM(percent, 0) != o.percent_style.get()) {
        return false;
    }

    PyObject* time = PyModule_GetDict(o.time.get());
    watch(g, time);  // also moves with time.tzset()
    const bool clock_original = o.clock_ns ? is_entry(time, LM_TEXT("time_ns"), o.time_ns.get())
                                           : is_entry(time, LM_TEXT("time"), o.time_time.get());
    if (!clock_original ||
        !is_entry(time, LM_TEXT("localtime"), o.localtime.get()) ||
        !is_entry(time, LM_TEXT("strftime"), o.strftime.get())) {
        return false;
    }
    PyObject* os = PyModule_GetDict(o.os.get());
    watch(g, os);
    if (!is_entry(os, LM_TEXT("path"), o.os_path.get()) ||
        (log_processes && !is_entry(os, LM_TEXT("getpid"), o.getpid.get()))) {
        return false;
    }
    PyObject* os_path = PyModule_GetDict(o.os_path.get());
    watch(g, os_path);
    if (!is_entry(os_path, LM_TEXT("basename"), o.basename.get()) ||
        !is_entry(os_path, LM_TEXT("splitext"), o.splitext.get())) {
        return false;
    }
    PyObject* threading = PyModule_GetDict(o.threading.get());
    watch(g, threading);
    PyObject* active = dict_item(threading, LM_TEXT("_active"));
    if (!is_entry(threading, LM_TEXT("current_thread"), o.current_thread.get()) ||
        !is_entry(threading, LM_TEXT("get_ident"), o.get_ident.get()) || active == nullptr ||
        !PyDict_CheckExact(active)) {
        return false;
    }

    // logging without logAsyncioTasks (before 3.12) asks no task.
    bool log_tasks = false;
    PyObject* log_tasks_flag = dict_item(logging, LM_TEXT("logAsyncioTasks"));
    if (log_tasks_flag != nullptr && !plain_flag(log_tasks_flag, log_tasks)) {
        return false;
    }
    PyObject* modules = nullptr;
    if (log_multiprocessing || log_tasks) {
        PyObject* sys = PyModule_GetDict(o.sys.get());
        watch(g, sys);
        modules = dict_item(sys, LM_TEXT("modules"));
        if (modules == nullptr || !PyDict_CheckExact(modules)) {
            return false;
        }
        watch(g, modules);
    }
    if (log_tasks) {
        // LogRecord asks asyncio.current_task() for the running task once
        // asyncio is imported; the built-in one has no effect, and the task
        // names appear in neither format.
        if (PyObject* asyncio = dict_item(modules, LM_TEXT("asyncio"))) {
            if (!PyModule_CheckExact(asyncio)) {
                return false;
            }
            PyObject* asyncio_dict = PyModule_GetDict(asyncio);
            watch(g, asyncio_dict);
            PyObject* current_task = dict_item(asyncio_dict, LM_TEXT("current_task"));
            if (current_task == nullptr || !PyCFunction_CheckExact(current_task)) {
                return false;
            }
        }
    }
    if (log_multiprocessing) {
        // LogRecord asks multiprocessing.current_process() for its name once
        // multiprocessing is imported; that must be the plain function.
        PyObject* mp = dict_item(modules, LM_TEXT("multiprocessing"));
        if (mp != nullptr) {
            PyObject* process = dict_item(modules, LM_TEXT("multiprocessing.process"));
            if (!PyModule_CheckExact(mp) || process == nullptr || !PyModule_CheckExact(process)) {
                return false;
            }
            PyObject* mp_dict = PyModule_GetDict(mp);
            PyObject* process_dict = PyModule_GetDict(process);
            watch(g, mp_dict);
            watch(g, process_dict);
            PyObject* function = dict_item(mp_dict, LM_TEXT("current_process"));
            if (function == nullptr || !PyFunction_Check(function) ||
                dict_item(process_dict, LM_TEXT("current_process")) != function) {
                return false;
            }
        }
    }

    // The classes are watched before what is found in them decides.
    for (const Ref* cls : {&o.formatter, &o.log_record, &o.logger, &o.stream_handler,
                           &o.percent_style, &o.file_handler}) {
        if (Py_TYPE(cls->get()) != &PyType_Type || !watch_type(g, as_type(*cls))) {
            return false;
        }
    }
    for (const ClassAttr& attr : o.class_attrs) {
        if (type_lookup(attr.type, attr.name) != attr.value.get()) {
            return false;
        }
    }
    const bool size_test =
        o.should_rollover &&
        type_lookup(as_type(o.file_handler), LM_TEXT("_should_rollover")) == o.should_rollover.get() &&
        as_type(o.file_handler)->tp_getattro == PyObject_GenericGetAttr;

    g.level_to_name = Ref::retain(level_to_name);
    g.name_to_level = Ref::retain(name_to_level);
    g.active = Ref::retain(active);
    g.size_test = size_test;
    return true;
}

// ---- the calling thread -------------------------------------------------------------

// threading.current_thread().name, as LogRecord takes it. A thread that is
// not in threading._active would get a new _DummyThread there: the
// ordinary road does that.
struct ThreadSeen {
    Seen active;
    PyObject* thread = nullptr;  // held by _active while it is unchanged
    PyTypeObject* type = nullptr;  // held by the thread
    Seen type_seen;
    Seen dict;
    PyObject* name = nullptr;  // held by the thread's dict while it is unchanged
    bool ok = false;
};
thread_local ThreadSeen seen_thread;

namespace {

bool thread_type_ok(PyTypeObject* type) {
    Originals& o = originals();
    if (type_lookup(type, LM_TEXT("name")) != o.thread_name.get()) {
        return false;
    }
    for (PyObject* name : {LM_TEXT("_name"), LM_TEXT("_initialized")}) {
        PyObject* attr = type_lookup(type, name);
        if (attr != nullptr && Py_TYPE(attr)->tp_descr_set != nullptr) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The name of this thread's threading.Thread, borrowed; null when the
// ordinary road must run.
PyObject* thread_name() {
    GlobalLayer& g = global_layer();
    ThreadSeen& t = seen_thread;
    PyObject* active = g.active.get();
    if (unchanged(active, t.active)) {
        if (!t.ok) {
            return nullptr;
        }
        const Ref dict_held = dict_of(t.thread);
        PyObject* dict = dict_held.get();
        if (Py_TYPE(t.thread) == t.type && unchanged(t.type, t.type_seen) && dict != nullptr &&
            unchanged(dict, t.dict)) {
            return t.name;
        }
    }
    t = ThreadSeen{};
    Ref ident = Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    PyObject* thread = dict_item(active, ident.get());
    if (thread == nullptr) {
        // Remembered until _active changes (the ordinary road's
        // current_thread() adds a _DummyThread there).
        t.active = look(active);
        return nullptr;
    }
    PyTypeObject* type = Py_TYPE(thread);
    const Ref dict_held = dict_of(thread);
    PyObject* dict = dict_held.get();
    if (dict == nullptr || !look(type, t.type_seen) || !thread_type_ok(type)) {
        return nullptr;
    }
    bool initialized = false;
    PyObject* name = dict_item(dict, LM_TEXT("_name"));
    if (!plain_flag(dict_item(dict, LM_TEXT("_initialized")), initialized) || !initialized ||
        name == nullptr || !PyUnicode_CheckExact(name)) {
        return nullptr;
    }
    t.active = look(active);
    t.thread = thread;
    t.type = type;
    t.dict = look_attributes(thread, dict);
    t.name = name;
    t.ok = true;
    return name;
}

// ---- the Logger instance's class ---------------------------------------------------------

// The attributes of self that log() reads live in the instance dict, so
// reading them has no effect and gives the same value each time.
namespace {

// The class is held, so that another class never takes its address while
// it is remembered. On the heap and never freed: a static destructor would
// drop the references after the interpreter is gone, at process exit.
struct SelfType {
    Ref type;
    Seen seen;
    bool ok = false;
};
constexpr int kSelfTypes = 4;
SelfType* const seen_self_types = new SelfType[kSelfTypes];
int next_self_type = 0;

}  // namespace

bool self_type_ok(PyTypeObject* type) {
    for (int i = 0; i < kSelfTypes; ++i) {
        SelfType& s = seen_self_types[i];
        if (s.type.get() == reinterpret_cast<PyObject*>(type) && unchanged(type, s.seen)) {
            return s.ok;
        }
    }
    SelfType s;
    if (!look(type, s.seen)) {
        return false;
    }
    s.type = Ref::retain(reinterpret_cast<PyObject*>(type));
    s.ok = type->tp_getattro == PyObject_GenericGetAttr;
    for (PyObject* name : {LM_TEXT("logger"), LM_TEXT("file_log_level"), LM_TEXT("gui_logger"),
                           LM_TEXT("gui_log_level")}) {
        s.ok = s.ok && type_lookup(type, name) == nullptr;
    }
    const bool ok = s.ok;
    seen_self_types[next_self_type] = std::move(s);
    next_self_type = (next_self_type + 1) % kSelfTypes;
    return ok;
}

}  // namespace lm::logger::direct_road
