// What must hold for the direct road: the global layer, the calling
// thread and the Logger instance's class.
#include "logger/fast_path/internal.hpp"

namespace lm::logger::fast_path {

namespace {

void watch(Globals& g, PyObject* dict) {
    g.dicts.push_back({Ref::retain(dict), dict_version(dict)});
}

bool watch_type(Globals& g, PyTypeObject* type) {
    unsigned tag = 0;
    if (!type_version(type, tag)) {
        return false;
    }
    g.types.push_back({type, tag});
    return true;
}

// A module attribute: `module_dict[name] is expected`.
bool is_entry(PyObject* dict, PyObject* name, PyObject* expected) {
    return expected != nullptr && entry(dict, name) == expected;
}

}  // namespace

// Rebuilds the global layer. Each object is watched before its contents
// decide anything, so a refusal stays valid until one of them changes.
bool validate_globals(Globals& g) {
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
    for (int i = 0; i < Globals::kNames; ++i) {
        g.filenames[i].reset();
        g.basenames[i].reset();
    }
    if (!o.captured) {
        return false;
    }

    PyObject* ns = module_globals();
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
    if (!plain_flag(entry(logging, LM_TEXT("logThreads")), log_threads) || !log_threads ||
        !plain_flag(entry(logging, LM_TEXT("logProcesses")), log_processes) ||
        !plain_flag(entry(logging, LM_TEXT("logMultiprocessing")), log_multiprocessing)) {
        return false;
    }
    PyObject* level_to_name = entry(logging, LM_TEXT("_levelToName"));
    PyObject* name_to_level = entry(logging, LM_TEXT("_nameToLevel"));
    if (level_to_name == nullptr || !PyDict_CheckExact(level_to_name) ||
        name_to_level == nullptr || !PyDict_CheckExact(name_to_level)) {
        return false;
    }
    // The callback's Formatter(...) finds its style in _STYLES["%"].
    PyObject* styles = entry(logging, LM_TEXT("_STYLES"));
    if (styles == nullptr || !PyDict_CheckExact(styles)) {
        return false;
    }
    watch(g, styles);
    PyObject* percent = entry(styles, LM_TEXT("%"));
    if (percent == nullptr || !PyTuple_CheckExact(percent) || PyTuple_GET_SIZE(percent) < 1 ||
        PyTuple_GET_ITEM(percent, 0) != o.percent_style.get()) {
        return false;
    }

    PyObject* time = PyModule_GetDict(o.time.get());
    watch(g, time);  // also moves with time.tzset()
    if (!is_entry(time, LM_TEXT("time"), o.time_time.get()) ||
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
    PyObject* active = entry(threading, LM_TEXT("_active"));
    if (!is_entry(threading, LM_TEXT("current_thread"), o.current_thread.get()) ||
        !is_entry(threading, LM_TEXT("get_ident"), o.get_ident.get()) || active == nullptr ||
        !PyDict_CheckExact(active)) {
        return false;
    }

    if (log_multiprocessing) {
        // LogRecord asks multiprocessing.current_process() for its name once
        // multiprocessing is imported; that must be the plain function.
        PyObject* sys = PyModule_GetDict(o.sys.get());
        watch(g, sys);
        PyObject* modules = entry(sys, LM_TEXT("modules"));
        if (modules == nullptr || !PyDict_CheckExact(modules)) {
            return false;
        }
        watch(g, modules);
        PyObject* mp = entry(modules, LM_TEXT("multiprocessing"));
        if (mp != nullptr) {
            PyObject* process = entry(modules, LM_TEXT("multiprocessing.process"));
            if (!PyModule_CheckExact(mp) || process == nullptr || !PyModule_CheckExact(process)) {
                return false;
            }
            PyObject* mp_dict = PyModule_GetDict(mp);
            PyObject* process_dict = PyModule_GetDict(process);
            watch(g, mp_dict);
            watch(g, process_dict);
            PyObject* function = entry(mp_dict, LM_TEXT("current_process"));
            if (function == nullptr || !PyFunction_Check(function) ||
                entry(process_dict, LM_TEXT("current_process")) != function) {
                return false;
            }
        }
    }

    // The lookups give the classes their version tags; the classes are
    // watched before what was found decides.
    bool attrs_original = true;
    for (const ClassAttr& attr : o.class_attrs) {
        attrs_original = attrs_original && type_lookup(attr.type, attr.name) == attr.value.get();
    }
    const bool size_test =
        o.should_rollover &&
        type_lookup(as_type(o.file_handler), names()._should_rollover) == o.should_rollover.get() &&
        as_type(o.file_handler)->tp_getattro == PyObject_GenericGetAttr;
    for (const Ref* cls : {&o.formatter, &o.log_record, &o.logger, &o.stream_handler,
                           &o.percent_style, &o.file_handler}) {
        if (Py_TYPE(cls->get()) != &PyType_Type || !watch_type(g, as_type(*cls))) {
            return false;
        }
    }
    if (!attrs_original) {
        return false;
    }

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
    PyObject* active = nullptr;
    std::uint64_t active_tag = 0;
    PyObject* thread = nullptr;  // held by _active while active_tag holds
    PyTypeObject* type = nullptr;
    unsigned type_tag = 0;
    std::uint64_t dict_tag = 0;
    PyObject* name = nullptr;  // held by the thread's dict while dict_tag holds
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
    Globals& g = globals();
    ThreadSeen& t = seen_thread;
    PyObject* active = g.active.get();
    if (t.active == active && t.active_tag == dict_version(active)) {
        if (!t.ok) {
            return nullptr;
        }
        const Ref dict_held = dict_of(t.thread);
        PyObject* dict = dict_held.get();
        if (Py_TYPE(t.thread) == t.type && type_version_unchanged(t.type, t.type_tag) &&
            dict != nullptr && dict_version(dict) == t.dict_tag) {
            return t.name;
        }
    }
    t = ThreadSeen{};
    Ref ident = Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    PyObject* thread = entry(active, ident.get());
    if (thread == nullptr) {
        // Remembered until _active changes (the ordinary road's
        // current_thread() adds a _DummyThread there).
        t.active = active;
        t.active_tag = dict_version(active);
        return nullptr;
    }
    PyTypeObject* type = Py_TYPE(thread);
    const Ref dict_held = dict_of(thread);
    PyObject* dict = dict_held.get();
    if (!thread_type_ok(type) || !type_version(type, t.type_tag) || dict == nullptr) {
        return nullptr;
    }
    bool initialized = false;
    PyObject* name = entry(dict, LM_TEXT("_name"));
    if (!plain_flag(entry(dict, LM_TEXT("_initialized")), initialized) || !initialized ||
        name == nullptr || !PyUnicode_CheckExact(name)) {
        return nullptr;
    }
    t.active = active;
    t.active_tag = dict_version(active);
    t.thread = thread;
    t.type = type;
    t.dict_tag = dict_version(dict);
    t.name = name;
    t.ok = true;
    return name;
}

// ---- the Logger instance's class ---------------------------------------------------------

// The attributes of self that log() reads live in the instance dict, so
// reading them has no effect and gives the same value each time.
namespace {

struct SelfType {
    PyTypeObject* type = nullptr;
    unsigned tag = 0;
    bool ok = false;
};
SelfType seen_self_types[4];
int next_self_type = 0;

}  // namespace

bool self_type_ok(PyTypeObject* type) {
    for (const SelfType& s : seen_self_types) {
        if (s.type == type && type_version_unchanged(type, s.tag)) {
            return s.ok;
        }
    }
    SelfType s;
    s.type = type;
    s.ok = type->tp_getattro == PyObject_GenericGetAttr;
    for (PyObject* name : {names().logger, names().file_log_level, names().gui_logger,
                           names().gui_log_level}) {
        s.ok = s.ok && type_lookup(type, name) == nullptr;
    }
    if (!type_version(type, s.tag)) {
        return false;
    }
    seen_self_types[next_self_type] = s;
    next_self_type = (next_self_type + 1) % 4;
    return s.ok;
}

}  // namespace lm::logger::fast_path
