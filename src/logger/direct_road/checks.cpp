// What must hold for the direct road: the global layer, the calling
// thread and the Logger instance's class.
#include "core/class_verdicts.hpp"
#include "core/held.hpp"
#include "core/state.hpp"
#include "logger/direct_road/checks.hpp"
#include "logger/direct_road/conditions.hpp"

#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

namespace lm::logger::direct_road {

namespace {

void watch(GlobalLayer& g, PyObject* dict) {
    g.proof.add(dict);
}

bool watch_type(GlobalLayer& g, PyTypeObject* type) {
    return g.proof.add(type);
}

// A module attribute: `module_dict[name] is expected`.
bool is_entry(PyObject* dict, PyObject* name, PyObject* expected) {
    return expected != nullptr && dict_item(dict, name) == expected;
}

void reset(GlobalLayer& g) {
    g.size_test = false;
    g.proof.clear();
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
}

// The names of module_values(), per row, interned once, kept for the process.
struct ModuleValueNames {
    std::vector<PyObject*> names;
};

// The rows of module_values() of `owner`, whose dict is watched by now.
bool read_module_values(GlobalLayer& g, Ref Originals::*owner, RecordSettings& settings) {
    Originals& o = originals();
    const std::span<const ModuleValue> rows = module_values();
    std::vector<PyObject*>& names = process_state<ModuleValueNames>().names;
    if (names.empty()) {
        for (const ModuleValue& row : rows) {
            names.push_back(intern_literal(row.name));
        }
    }
    PyObject* dict = PyModule_GetDict((o.*owner).get());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ModuleValue& row = rows[i];
        if (row.owner != owner) {
            continue;
        }
        PyObject* value = dict_item(dict, names[i]);
        bool flag = false;
        switch (row.test) {
        case ValueTest::true_flag:
            if (!plain_flag(value, flag) || !flag) {
                return false;
            }
            break;
        case ValueTest::flag:
            if (!plain_flag(value, flag)) {
                return false;
            }
            break;
        case ValueTest::flag_if_present:
            if (value != nullptr && !plain_flag(value, flag)) {
                return false;
            }
            break;
        case ValueTest::exact_dict:
            if (value == nullptr || !PyDict_CheckExact(value)) {
                return false;
            }
            g.*row.kept = Ref::retain(value);
            break;
        case ValueTest::styles: {
            // The style the callback's Formatter(...) finds in _STYLES["%"].
            if (value == nullptr || !PyDict_CheckExact(value)) {
                return false;
            }
            watch(g, value);
            PyObject* percent = dict_item(value, LM_TEXT("%"));
            if (percent == nullptr || !PyTuple_CheckExact(percent) || PyTuple_GET_SIZE(percent) < 1 ||
                PyTuple_GET_ITEM(percent, 0) != o.percent_style.get()) {
                return false;
            }
            break;
        }
        }
        if (row.setting != nullptr) {
            settings.*row.setting = flag;
        }
    }
    return true;
}

bool applies(When when, const RecordSettings& settings) {
    switch (when) {
    case When::always:
        return true;
    case When::clock_ns:
        return originals().clock_ns;
    case When::clock_seconds:
        return !originals().clock_ns;
    case When::log_processes:
        return settings.log_processes;
    }
    return true;
}

// The module attributes that must still be the originals
// (module_attrs()). An owner's dict is watched before its rows are read.
struct ModuleAttrNames {
    std::vector<PyObject*> names;  // per row, interned once, kept for the process
};

bool attrs_original(GlobalLayer& g, const RecordSettings& settings) {
    const std::span<const ModuleAttr> rows = module_attrs();
    std::vector<PyObject*>& names = process_state<ModuleAttrNames>().names;
    if (names.empty()) {
        for (const ModuleAttr& row : rows) {
            names.push_back(intern_literal(row.name));
        }
    }
    Originals& o = originals();
    Ref Originals::*watched = nullptr;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ModuleAttr& row = rows[i];
        if (row.use == Use::take) {
            continue;
        }
        PyObject* dict = PyModule_GetDict((o.*row.owner).get());
        if (row.owner != watched) {
            watch(g, dict);
            watched = row.owner;
        }
        if (applies(row.when, settings) && !is_entry(dict, names[i], (o.*row.field).get())) {
            return false;
        }
    }
    return true;
}

// LogRecord asks asyncio.current_task() for the running task once asyncio
// is imported; the built-in one has no effect, and the task names appear in
// neither format.
bool task_lookup_plain(GlobalLayer& g, PyObject* modules) {
    PyObject* asyncio = dict_item(modules, LM_TEXT("asyncio"));
    if (asyncio == nullptr) {
        return true;
    }
    if (!PyModule_CheckExact(asyncio)) {
        return false;
    }
    PyObject* asyncio_dict = PyModule_GetDict(asyncio);
    watch(g, asyncio_dict);
    PyObject* current_task = dict_item(asyncio_dict, LM_TEXT("current_task"));
    return current_task != nullptr && PyCFunction_CheckExact(current_task);
}

// LogRecord asks multiprocessing.current_process() for its name once
// multiprocessing is imported; that must be the plain function.
bool process_lookup_plain(GlobalLayer& g, PyObject* modules) {
    PyObject* mp = dict_item(modules, LM_TEXT("multiprocessing"));
    if (mp == nullptr) {
        return true;
    }
    PyObject* process = dict_item(modules, LM_TEXT("multiprocessing.process"));
    if (!PyModule_CheckExact(mp) || process == nullptr || !PyModule_CheckExact(process)) {
        return false;
    }
    PyObject* mp_dict = PyModule_GetDict(mp);
    PyObject* process_dict = PyModule_GetDict(process);
    watch(g, mp_dict);
    watch(g, process_dict);
    PyObject* function = dict_item(mp_dict, LM_TEXT("current_process"));
    return function != nullptr && PyFunction_Check(function) &&
           dict_item(process_dict, LM_TEXT("current_process")) == function;
}

bool lookups_plain(GlobalLayer& g, const RecordSettings& settings) {
    if (!settings.log_multiprocessing && !settings.log_tasks) {
        return true;
    }
    PyObject* sys = PyModule_GetDict(originals().sys.get());
    watch(g, sys);
    PyObject* modules = dict_item(sys, LM_TEXT("modules"));
    if (modules == nullptr || !PyDict_CheckExact(modules)) {
        return false;
    }
    watch(g, modules);
    return (!settings.log_tasks || task_lookup_plain(g, modules)) &&
           (!settings.log_multiprocessing || process_lookup_plain(g, modules));
}

// The classes, watched before what is found in them decides.
bool classes_original(GlobalLayer& g) {
    Originals& o = originals();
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
    g.size_test = o.should_rollover &&
                  type_lookup(as_type(o.file_handler), LM_TEXT("_should_rollover")) ==
                      o.should_rollover.get() &&
                  as_type(o.file_handler)->tp_getattro == PyObject_GenericGetAttr;
    return true;
}

}  // namespace

// Rebuilds the global layer. Each object is watched before its contents
// decide anything, so a refusal stays valid until one of them changes.
bool build_global_layer(GlobalLayer& g) {
    Originals& o = originals();
    reset(g);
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
    RecordSettings settings;
    if (!read_module_values(g, &Originals::logging, settings) || !attrs_original(g, settings) ||
        !read_module_values(g, &Originals::threading, settings) || !lookups_plain(g, settings) ||
        !classes_original(g)) {
        g.level_to_name.reset();
        g.name_to_level.reset();
        g.active.reset();
        g.size_test = false;
        return false;
    }
    return true;
}

// ---- the calling thread -------------------------------------------------------------

// threading.current_thread().name, as LogRecord takes it. A thread that is
// not in threading._active would get a new _DummyThread there: the
// ordinary road does that.
namespace {

// A thread's proof: _active, the thread's class and its instance dict,
// found unchanged since its name was read. The entries are process state
// (a proof holds references, which a thread_local could only drop without
// the GIL, as its thread ends); each thread finds its own through a
// thread_local pointer, which holds no reference, and knows it by the
// address of that pointer, which no other live thread has. A thread that
// later has the same address finds _active changed.
struct ThreadSeen {
    const void* owner = nullptr;
    Proof proof;
    Borrowed<> thread{};  // held by _active
    Compared<PyTypeObject> type{};  // held by the proof
    Compared<> dict{};  // held by the proof
    Borrowed<> name{};  // held by the thread's dict
    bool ok = false;
};
struct Threads : RoundRobin<ThreadSeen, 32> {};
thread_local ThreadSeen* this_thread_seen = nullptr;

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
    const void* me = &this_thread_seen;
    ThreadSeen* t = this_thread_seen;
    PyObject* active = g.active.get();
    if (t != nullptr && t->owner == me && !t->proof.empty() && t->proof.still()) {
        if (!t->ok) {
            return nullptr;
        }
        // What no watcher sees: the thread's class and which dict it has.
        if (t->type.is(Py_TYPE(t->thread.get()))) {
            const Ref dict = dict_of(t->thread.get());
            if (t->dict.is(dict.get())) {
                return t->name.get();
            }
        }
    }
    if (t == nullptr || t->owner != me) {
        t = &process_state<Threads>().replace();
        this_thread_seen = t;
    }
    {
        // What the entry held is let go before anything is read: a record
        // logged meanwhile finds the entry empty, not half made.
        const Proof released = std::move(t->proof);
        *t = ThreadSeen{};
        t->owner = me;
    }
    Ref ident = Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
    PyObject* thread = dict_item(active, ident.get());
    if (thread == nullptr) {
        // Remembered until _active changes (the ordinary road's
        // current_thread() adds a _DummyThread there).
        t->proof.add(active);
        return nullptr;
    }
    PyTypeObject* type = Py_TYPE(thread);
    const Ref dict_held = dict_of(thread);
    PyObject* dict = dict_held.get();
    Proof proof;
    if (dict == nullptr || !proof.add(type) || !thread_type_ok(type)) {
        return nullptr;  // not kept: the proof is empty
    }
    bool initialized = false;
    PyObject* name = dict_item(dict, LM_TEXT("_name"));
    if (!plain_flag(dict_item(dict, LM_TEXT("_initialized")), initialized) || !initialized ||
        name == nullptr || !PyUnicode_CheckExact(name)) {
        return nullptr;
    }
    proof.add(active);
    proof.add_attributes(thread, dict);
    t->proof = std::move(proof);
    t->thread = Borrowed<>(thread);
    t->type = Compared<PyTypeObject>(type);
    t->dict = Compared<>(dict);
    t->name = Borrowed<>(name);
    t->ok = true;
    return name;
}

// ---- the Logger instance's class ---------------------------------------------------------

// The attributes of self that log() reads live in the instance dict, so
// reading them has no effect and gives the same value each time.
namespace {

struct SelfTypes : ClassVerdicts<4> {};

}  // namespace

bool self_type_ok(PyTypeObject* type) {
    return process_state<SelfTypes>().verdict(
        type,
        [](PyTypeObject* t) {
            bool ok = t->tp_getattro == PyObject_GenericGetAttr;
            for (PyObject* name : {LM_TEXT("logger"), LM_TEXT("file_log_level"),
                                   LM_TEXT("gui_logger"), LM_TEXT("gui_log_level")}) {
                ok = ok && type_lookup(t, name) == nullptr;
            }
            return ok;
        },
        Unseen::refuse);
}

}  // namespace lm::logger::direct_road
