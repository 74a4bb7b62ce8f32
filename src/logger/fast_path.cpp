// Logger.log's direct road (see fast_path.hpp).
//
// Validity is kept in three layers, each checked on every record by
// comparing version tags, and rebuilt only when a tag moved:
//
//   Globals      the module namespace, logging, time, os, os.path,
//                threading, sys and the classes involved: the functions
//                that making and formatting a record would call are the
//                originals taken at import.
//   ThreadSeen   per thread: the threading.Thread object of this thread
//                and its name (threading._active unchanged, the thread's
//                dict unchanged).
//   Plan         per named logger: no filters, no propagation, the
//                handlers, each a plain StreamHandler or the module's file
//                handler with a standard formatter of one of the two
//                formats.
//
// Borrowed pointers in the layers are only followed after the tag of the
// object that holds them has been seen unchanged, so a cached pointer is
// never used after its object could have gone. The dictionaries' tags come
// from one global counter, so equal tags mean the same dictionary in the
// same state.
#include "logger/fast_path.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/py.hpp"
#include "core/version_tags.hpp"
#include "handler/emit_record.hpp"
#include "handler/failure.hpp"

namespace lm::logger::fast_path {

namespace {

// ---- originals -----------------------------------------------------------

constexpr const char* kSimpleFormat = "[%(asctime)s] [%(levelname)s] %(message)s";
constexpr const char* kDetailedFormat =
    "[%(asctime)s] [%(threadName)s] [%(levelname)s] [%(filename)s:%(funcName)s:%(lineno)d] "
    "%(message)s";

enum class Format { simple, detailed };
enum class Kind { stream, file };

// A class attribute as found at import.
struct ClassAttr {
    PyTypeObject* type;
    PyObject* name;
    Ref value;
};

struct Originals {
    bool captured = false;
    Ref logging, time, os, os_path, threading, sys;
    Ref currentframe, get_level_name;
    Ref formatter, log_record, logger, stream_handler, percent_style, file_handler;
    Ref time_time, localtime, strftime, getpid, basename, splitext;
    Ref current_thread, get_ident, thread_name;
    PyTypeObject* rlock = nullptr;  // the type of threading.RLock()
    Ref default_time_format;
    std::vector<ClassAttr> class_attrs;
    // The file handler's size test, and the stream _open_file makes.
    Ref should_rollover;
    Ref text_io, buffered_writer, file_io;
    Ref codecs_lookup, utf8_encoder;
};

Originals& originals() {
    static Originals* const held = new Originals;  // for the life of the process
    return *held;
}

PyTypeObject* as_type(const Ref& r) { return reinterpret_cast<PyTypeObject*>(r.get()); }

// ---- instance dicts ------------------------------------------------------------

// The instance dict of obj (made now if it has none yet, as obj.__dict__
// would); empty when its class gives instances no dict.
Ref dict_of(PyObject* obj) {
    if (Py_TYPE(obj)->tp_dictoffset == 0) {
        return Ref{};
    }
    return Ref::steal(PyObject_GenericGetDict(obj, nullptr));
}

// A dictionary entry by interned name, borrowed; null when missing.
PyObject* entry(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) {
        raise_current();
    }
    return value;
}

// The value of an exact bool or int, as `if value:` sees it; false for
// anything whose truth could run code.
bool plain_flag(PyObject* value, bool& out) {
    if (value == nullptr || !(PyBool_Check(value) || PyLong_CheckExact(value))) {
        return false;
    }
    out = PyObject_IsTrue(value) != 0;
    return true;
}

// ---- globals -------------------------------------------------------------------

struct WatchedDict {
    Ref dict;
    std::uint64_t tag;
};
struct WatchedType {
    PyTypeObject* type;  // one of the originals, held by them
    unsigned tag;
};

struct Globals {
    bool ok = false;
    bool size_test = false;  // the file handler's _should_rollover is the original
    std::vector<WatchedDict> dicts;
    std::vector<WatchedType> types;
    Ref level_to_name, name_to_level, active;
    // asctime per second: "YYYY-MM-DD HH:MM:SS" and the callback's "HH:MM:SS".
    long long second = 0;
    Ref day_time, clock_time;
    // basename per code filename
    static constexpr int kNames = 32;
    Ref filenames[kNames], basenames[kNames];
};

Globals& globals() {
    static Globals* const held = new Globals;
    return *held;
}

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

bool globals_unchanged(const Globals& g) {
    for (const WatchedDict& w : g.dicts) {
        if (dict_version(w.dict.get()) != w.tag) {
            return false;
        }
    }
    for (const WatchedType& w : g.types) {
        if (!type_version_unchanged(w.type, w.tag)) {
            return false;
        }
    }
    return true;
}

// A module attribute: `module_dict[name] is expected`.
bool is_entry(PyObject* dict, PyObject* name, PyObject* expected) {
    return expected != nullptr && entry(dict, name) == expected;
}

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

// The global layer, rebuilt when a tag moved.
bool globals_ok() {
    Globals& g = globals();
    if (!globals_unchanged(g) || g.dicts.empty()) {
        g.ok = validate_globals(g);
    }
    return g.ok;
}

// Whether the global layer still holds, without rebuilding it: for checks
// after code of the application may have run.
bool globals_still() {
    Globals& g = globals();
    return g.ok && globals_unchanged(g);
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
struct SelfType {
    PyTypeObject* type = nullptr;
    unsigned tag = 0;
    bool ok = false;
};
SelfType seen_self_types[4];
int next_self_type = 0;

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

// self.<name> for a self whose class passed self_type_ok() with nothing
// run since: its instance dict, or the lookup that raises.
Ref self_attr(PyObject* self, PyObject* name) {
    if (const Ref dict = dict_of(self)) {
        if (PyObject* value = entry(dict.get(), name)) {
            return Ref::retain(value);
        }
    }
    return getattr(self, name);
}

// ---- plans for named loggers ----------------------------------------------------

constexpr int kMaxHandlers = 6;

struct HandlerPlan {
    PyObject* handler;
    Kind kind;
    std::uint64_t dict_tag;
    PyObject* filters;  // held by the handler's dict
    PyObject* level;
    PyObject* formatter;
    std::uint64_t formatter_tag;
    PyObject* style;
    std::uint64_t style_tag;
    Format format;
    // Read by the handler's code on every record; held by the handler's dict
    // (terminator: or by the class) while the tags hold. Null: look it up.
    PyObject* lock;
    PyObject* stream;
    PyObject* terminator;
    bool own_size_test;  // _should_rollover set on the handler itself
};

struct Plan {
    PyObject* logger = nullptr;
    std::uint64_t dict_tag = 0;
    bool eligible = false;
    PyObject* filters = nullptr;
    PyObject* handlers = nullptr;
    int count = 0;
    HandlerPlan handler[kMaxHandlers];
};

constexpr int kPlans = 8;
Plan plans[kPlans];
int next_plan = 0;

// Whether the instance dict has any of `names` as a key.
bool has_any(PyObject* dict, std::initializer_list<PyObject*> keys) {
    for (PyObject* key : keys) {
        if (entry(dict, key) != nullptr) {
            return true;
        }
    }
    return false;
}

// No key of the instance dict hides an attribute of its class.
bool shadows_nothing(PyObject* dict, PyTypeObject* type) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || type_lookup(type, key) != nullptr) {
            return false;
        }
    }
    return true;
}

bool plan_formatter(HandlerPlan& h, PyObject* formatter) {
    Originals& o = originals();
    if (formatter == nullptr || Py_TYPE(formatter) != as_type(o.formatter)) {
        return false;
    }
    const Ref dict_held = dict_of(formatter);
    PyObject* dict = dict_held.get();
    if (dict == nullptr || !shadows_nothing(dict, as_type(o.formatter)) ||
        entry(dict, names().datefmt) != Py_None) {
        return false;
    }
    PyObject* style = entry(dict, LM_TEXT("_style"));
    if (style == nullptr || Py_TYPE(style) != as_type(o.percent_style)) {
        return false;
    }
    const Ref style_dict_held = dict_of(style);
    PyObject* style_dict = style_dict_held.get();
    if (style_dict == nullptr || !shadows_nothing(style_dict, as_type(o.percent_style)) ||
        entry(style_dict, LM_TEXT("_defaults")) != Py_None) {
        return false;
    }
    PyObject* fmt = entry(style_dict, LM_TEXT("_fmt"));
    if (fmt == nullptr || !PyUnicode_CheckExact(fmt)) {
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(fmt, kSimpleFormat) == 0) {
        h.format = Format::simple;
    } else if (PyUnicode_CompareWithASCIIString(fmt, kDetailedFormat) == 0) {
        h.format = Format::detailed;
    } else {
        return false;
    }
    h.formatter = formatter;
    h.formatter_tag = dict_version(dict);
    h.style = style;
    h.style_tag = dict_version(style_dict);
    return true;
}

bool plan_handler(HandlerPlan& h, PyObject* handler) {
    Originals& o = originals();
    h.handler = handler;
    if (Py_TYPE(handler) == as_type(o.stream_handler)) {
        h.kind = Kind::stream;
    } else if (Py_TYPE(handler) == as_type(o.file_handler)) {
        h.kind = Kind::file;
    } else {
        return false;
    }
    const Ref dict_held = dict_of(handler);
    PyObject* dict = dict_held.get();
    if (dict == nullptr) {
        return false;
    }
    h.dict_tag = dict_version(dict);
    // The methods the direct road stands in for must be the class's.
    if (has_any(dict, {names().handle, LM_TEXT("filter"), names().acquire, names().release,
                       names().emit, names().format}) ||
        (h.kind == Kind::stream && has_any(dict, {names().flush}))) {
        return false;
    }
    h.lock = entry(dict, LM_TEXT("lock"));
    h.stream = entry(dict, names().stream);
    h.terminator = entry(dict, LM_TEXT("terminator"));
    if (h.terminator == nullptr) {
        h.terminator = type_lookup(Py_TYPE(handler), LM_TEXT("terminator"));
    }
    h.own_size_test = entry(dict, names()._should_rollover) != nullptr;
    h.filters = entry(dict, LM_TEXT("filters"));
    h.level = entry(dict, names().level);
    if (h.filters == nullptr || !PyList_CheckExact(h.filters) || h.level == nullptr ||
        !PyLong_CheckExact(h.level)) {
        return false;
    }
    return plan_formatter(h, entry(dict, LM_TEXT("formatter")));
}

void build_plan(Plan& p, PyObject* logger, PyObject* dict) {
    p = Plan{};
    p.logger = logger;
    p.dict_tag = dict_version(dict);
    if (has_any(dict, {names().handle, LM_TEXT("callHandlers"), LM_TEXT("filter"),
                       names().makeRecord}) ||
        entry(dict, names().name) == nullptr) {
        return;
    }
    bool disabled = true, propagate = true;
    if (!plain_flag(entry(dict, LM_TEXT("disabled")), disabled) || disabled ||
        !plain_flag(entry(dict, LM_TEXT("propagate")), propagate) || propagate) {
        return;
    }
    p.filters = entry(dict, LM_TEXT("filters"));
    p.handlers = entry(dict, names().handlers);
    if (p.filters == nullptr || !PyList_CheckExact(p.filters) || p.handlers == nullptr ||
        !PyList_CheckExact(p.handlers)) {
        return;
    }
    const Py_ssize_t count = PyList_GET_SIZE(p.handlers);
    if (count < 1 || count > kMaxHandlers) {
        return;  // no handler: lastResort's business
    }
    p.count = static_cast<int>(count);
    for (int i = 0; i < p.count; ++i) {
        if (!plan_handler(p.handler[i], PyList_GET_ITEM(p.handlers, i))) {
            return;
        }
    }
    p.eligible = true;
}

// The handler, its formatter and the formatter's style are as planned.
bool handler_unchanged(const HandlerPlan& h, PyObject* handler) {
    if (handler != h.handler || Py_TYPE(handler) != Py_TYPE(h.handler)) {
        return false;
    }
    const Ref dict_held = dict_of(handler);
    PyObject* dict = dict_held.get();
    if (dict == nullptr || dict_version(dict) != h.dict_tag || PyList_GET_SIZE(h.filters) != 0) {
        return false;
    }
    // The formatter is held by the handler's dict, the style by the
    // formatter's: each is looked at only once its holder is known unchanged.
    Originals& o = originals();
    if (Py_TYPE(h.formatter) != as_type(o.formatter)) {
        return false;
    }
    const Ref formatter_dict_held = dict_of(h.formatter);
    PyObject* formatter_dict = formatter_dict_held.get();
    if (formatter_dict == nullptr || dict_version(formatter_dict) != h.formatter_tag ||
        Py_TYPE(h.style) != as_type(o.percent_style)) {
        return false;
    }
    const Ref style_dict_held = dict_of(h.style);
    PyObject* style_dict = style_dict_held.get();
    return style_dict != nullptr && dict_version(style_dict) == h.style_tag;
}

bool plan_unchanged(const Plan& p) {
    if (PyList_GET_SIZE(p.filters) != 0 || PyList_GET_SIZE(p.handlers) != p.count) {
        return false;
    }
    for (int i = 0; i < p.count; ++i) {
        if (!handler_unchanged(p.handler[i], PyList_GET_ITEM(p.handlers, i))) {
            return false;
        }
    }
    return true;
}

// A copy of the plan of `logger`, when the direct road applies to it.
bool current_plan(PyObject* logger, Plan& out) {
    if (Py_TYPE(logger) != as_type(originals().logger)) {
        return false;
    }
    const Ref dict_held = dict_of(logger);
    PyObject* dict = dict_held.get();
    if (dict == nullptr) {
        return false;
    }
    const std::uint64_t tag = dict_version(dict);
    Plan* plan = nullptr;
    for (Plan& p : plans) {
        if (p.logger == logger && p.dict_tag == tag) {
            plan = &p;
            break;
        }
    }
    if (plan == nullptr) {
        plan = &plans[next_plan];
        next_plan = (next_plan + 1) % kPlans;
        build_plan(*plan, logger, dict);
    } else if (!plan->eligible || !plan_unchanged(*plan)) {
        // A handler, formatter or list may have changed in place; a refusal
        // is not kept, since what refused may live outside the logger's dict.
        build_plan(*plan, logger, dict);
    }
    if (!plan->eligible || !plan_unchanged(*plan)) {
        return false;
    }
    out = *plan;
    return true;
}

// ---- text -------------------------------------------------------------------------

// One str made from pieces with one allocation.
class Builder {
public:
    void add(PyObject* text) {
        pieces_[count_++] = {text, nullptr, PyUnicode_GET_LENGTH(text)};
        length_ += PyUnicode_GET_LENGTH(text);
        const Py_UCS4 max = PyUnicode_MAX_CHAR_VALUE(text);
        if (max > maxchar_) {
            maxchar_ = max;
        }
    }
    void add(const char* ascii) { add(ascii, static_cast<Py_ssize_t>(std::strlen(ascii))); }
    void add(const char* ascii, Py_ssize_t length) {
        pieces_[count_++] = {nullptr, ascii, length};
        length_ += length;
    }
    Ref finish() {
        Ref out = Ref::steal(PyUnicode_New(length_, maxchar_));
        const int kind = PyUnicode_KIND(out.get());
        void* data = PyUnicode_DATA(out.get());
        Py_ssize_t at = 0;
        for (int i = 0; i < count_; ++i) {
            const Piece& p = pieces_[i];
            if (p.text != nullptr) {
                if (PyUnicode_CopyCharacters(out.get(), at, p.text, 0, p.length) < 0) {
                    raise_current();
                }
            } else if (kind == PyUnicode_1BYTE_KIND) {
                std::memcpy(static_cast<char*>(data) + at, p.ascii, static_cast<size_t>(p.length));
            } else {
                for (Py_ssize_t j = 0; j < p.length; ++j) {
                    PyUnicode_WRITE(kind, data, at + j, static_cast<unsigned char>(p.ascii[j]));
                }
            }
            at += p.length;
        }
        return out;
    }

private:
    struct Piece {
        PyObject* text;
        const char* ascii;
        Py_ssize_t length;
    };
    Piece pieces_[24];
    int count_ = 0;
    Py_ssize_t length_ = 0;
    Py_UCS4 maxchar_ = 127;
};

// `%d` of a value, written backwards into the end of `buffer`; returns
// the first character. `%03d` when `width` is 3.
char* decimal(long long value, char* end, int width = 1) {
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    char* at = end;
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int digits_wanted = width - (negative ? 1 : 0);
    while (end - at < digits_wanted) {
        *--at = '0';
    }
    if (negative) {
        *--at = '-';
    }
    return at;
}

// PyFrame_GetLineNumber(frame), cached per code object and instruction:
// the line table is scanned once per call site, not once per record.
struct LineSeen {
    Ref code;
    int lasti = -1;
    int line = 0;
};
int line_number(PyFrameObject* frame, PyObject* code) {
    static LineSeen* const lines_seen = new LineSeen[64];  // for the life of the process
    const int lasti = PyFrame_GetLasti(frame);
    LineSeen& seen = lines_seen[((reinterpret_cast<std::uintptr_t>(code) >> 4) ^
                                 static_cast<std::uintptr_t>(lasti)) % 64];
    if (seen.code.get() != code || seen.lasti != lasti || lasti < 0) {
        seen.line = PyFrame_GetLineNumber(frame);
        seen.code = Ref::retain(code);
        seen.lasti = lasti;
    }
    return seen.line;
}

// time.strftime(format, time.localtime(second)) with the original functions.
Ref local_time_text(long long second, PyObject* format) {
    Originals& o = originals();
    Ref seconds = Ref::steal(PyLong_FromLongLong(second));
    Ref struct_time = call(o.localtime.get(), {seconds.get()});
    Ref text = call(o.strftime.get(), {format, struct_time.get()});
    if (!PyUnicode_CheckExact(text.get()) || PyUnicode_READY(text.get()) < 0) {
        raise(PyExc_TypeError, "strftime() did not return str");
    }
    return text;
}

// The record's second as the two texts, cached per second.
void ensure_second(Globals& g, long long second) {
    if (g.day_time && g.second == second) {
        return;
    }
    g.day_time = local_time_text(second, originals().default_time_format.get());
    g.clock_time.reset();
    g.second = second;
}

PyObject* clock_text(Globals& g, long long second) {
    ensure_second(g, second);
    if (!g.clock_time) {
        g.clock_time = local_time_text(second, LM_TEXT("%H:%M:%S"));
    }
    return g.clock_time.get();
}

// os.path.basename(filename), cached per filename object.
PyObject* basename_of(Globals& g, PyObject* filename) {
    const auto slot = static_cast<int>((reinterpret_cast<std::uintptr_t>(filename) >> 4) %
                                       Globals::kNames);
    if (g.filenames[slot].get() != filename) {
        Ref base = call(originals().basename.get(), {filename});
        if (!PyUnicode_CheckExact(base.get())) {
            return nullptr;
        }
        g.filenames[slot] = Ref::retain(filename);
        g.basenames[slot] = base;
    }
    return g.basenames[slot].get();
}

// ---- the record -------------------------------------------------------------------------

// Everything the record would carry that the lines need, and the record
// itself once something needs it.
class Record {
public:
    Record(PyObject* named, PyObject* frame, PyObject* message, PyObject* level)
        : named_(named), frame_(frame), message_(message), level_(level) {}

    void stamp() {
        // LogRecord: ct = time.time(); msecs = int((ct - int(ct)) * 1000) + 0.0
        // time.time() is the original while the global layer holds.
        Ref now = call(originals().time_time.get());
        created_ = PyFloat_AsDouble(now.get());
        if (created_ == -1.0 && PyErr_Occurred()) {
            raise_current();
        }
        const auto whole = static_cast<long long>(created_);
        msecs_ = static_cast<long long>((created_ - static_cast<double>(whole)) * 1000.0);
        second_ = whole;
        if (static_cast<double>(whole) > created_) {
            --second_;  // localtime() floors
        }
    }

    PyObject* message() const { return message_; }
    long long second() const { return second_; }

    // The line of `format`, followed by `terminator` when it is not null;
    // null when a field is one that only the ordinary formatter can render.
    // The line with "\n" is made once per format and shared by handlers.
    Ref line(Format format, PyObject* terminator) {
        const bool newline = terminator != nullptr && PyUnicode_GET_LENGTH(terminator) == 1 &&
                             PyUnicode_READ_CHAR(terminator, 0) == '\n';
        Ref& shared = lines_[format == Format::detailed ? 1 : 0];
        if (newline && shared) {
            return shared;
        }
        Ref made = make_line(format, terminator);
        if (newline) {
            shared = made;
        }
        return made;
    }

    void set_thread_name(PyObject* name) { thread_name_ = Ref::retain(name); }

private:
    Ref make_line(Format format, PyObject* terminator) {
        Globals& g = globals();
        PyObject* levelname = level_name();
        // The location may call os.path.basename: taken before anything of
        // the shared caches is borrowed.
        if (levelname == nullptr ||
            (format == Format::detailed && (!location() || !thread_name_))) {
            return Ref{};
        }
        ensure_second(g, second_);
        Ref day_time = g.day_time;
        // ",%03d] [" of the milliseconds
        char msecs[32];
        char* msecs_end = msecs + sizeof msecs;
        msecs_end[-3] = ']';
        msecs_end[-2] = ' ';
        msecs_end[-1] = '[';
        char* at = decimal(msecs_, msecs_end - 3, 3);
        *--at = ',';
        Builder b;
        b.add("[", 1);
        b.add(day_time.get());
        b.add(at, msecs_end - at);
        char lineno[32];
        if (format == Format::detailed) {
            b.add(thread_name_.get());
            b.add("] [", 3);
            b.add(levelname);
            b.add("] [", 3);
            b.add(basename_);
            b.add(":", 1);
            b.add(funcname_.get());
            char* end = lineno + sizeof lineno;
            end[-2] = ']';
            end[-1] = ' ';
            char* first = decimal(lineno_, end - 2);
            *--first = ':';
            b.add(first, end - first);
        } else {
            b.add(levelname);
            b.add("] ", 2);
        }
        b.add(message_);
        if (terminator != nullptr) {
            b.add(terminator);
        }
        formatted_ = true;
        return b.finish();
    }

public:

    // The LogRecord the ordinary road would have made: named.makeRecord(...)
    // with the direct road's creation time, and the attributes that the
    // formatters have set by now.
    PyObject* materialize() {
        if (record_) {
            return record_.get();
        }
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(
            PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(caller()))));
        Ref filename = getattr(code.get(), names().co_filename);
        Ref funcname = getattr(code.get(), names().co_name);
        Ref lineno = getattr(caller(), names().f_lineno);
        Ref name = getattr(named_, names().name);
        Ref record = call_method(named_, names().makeRecord,
                                 {name.get(), level_, filename.get(), lineno.get(), message_,
                                  Py_None, Py_None, funcname.get()});
        Ref created = Ref::steal(PyFloat_FromDouble(created_));
        Ref msecs = Ref::steal(PyFloat_FromDouble(static_cast<double>(msecs_)));
        Ref start = getattr(originals().logging.get(), LM_TEXT("_startTime"));
        Ref since = Ref::steal(PyNumber_Subtract(created.get(), start.get()));
        Ref thousand = integer(1000);
        Ref relative = Ref::steal(PyNumber_Multiply(since.get(), thousand.get()));
        setattr(record.get(), LM_TEXT("created"), created.get());
        setattr(record.get(), LM_TEXT("msecs"), msecs.get());
        setattr(record.get(), LM_TEXT("relativeCreated"), relative.get());
        if (formatted_) {
            ensure_second(globals(), second_);
            Ref tail = Ref::steal(PyUnicode_FromFormat(",%03d", static_cast<int>(msecs_)));
            Ref asctime = Ref::steal(PyUnicode_Concat(globals().day_time.get(), tail.get()));
            setattr(record.get(), LM_TEXT("message"), message_);
            setattr(record.get(), LM_TEXT("asctime"), asctime.get());
        }
        record_ = record;
        return record_.get();
    }

private:
    // caller_frame: one frame out from currentframe()'s, or that frame
    // itself at the top level.
    PyObject* caller() {
        if (!caller_) {
            PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame_));
            caller_ = back != nullptr ? Ref::steal(reinterpret_cast<PyObject*>(back))
                                      : Ref::retain(frame_);
        }
        return caller_.get();
    }

    bool location() {
        if (basename_ != nullptr) {
            return true;
        }
        PyFrameObject* frame = reinterpret_cast<PyFrameObject*>(caller());
        Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
        PyCodeObject* co = reinterpret_cast<PyCodeObject*>(code.get());
        const int lineno = line_number(frame, code.get());
        if (!PyUnicode_CheckExact(co->co_filename) || !PyUnicode_CheckExact(co->co_name) ||
            lineno < 0) {
            return false;
        }
        PyObject* base = basename_of(globals(), co->co_filename);
        if (base == nullptr) {
            return false;
        }
        funcname_ = Ref::retain(co->co_name);
        lineno_ = lineno;
        basename_ = base;  // the cache keeps it for this record
        base_holder_ = Ref::retain(base);
        return true;
    }

    // logging.getLevelName(level): _levelToName, then _nameToLevel, then
    // "Level %s"; null unless the answer is a str.
    PyObject* level_name() {
        if (levelname_) {
            return levelname_.get();
        }
        Globals& g = globals();
        PyObject* found = entry(g.level_to_name.get(), level_);
        if (found == nullptr || found == Py_None) {
            found = entry(g.name_to_level.get(), level_);
        }
        if (found != nullptr && found != Py_None) {
            levelname_ = Ref::retain(found);
        } else {
            levelname_ = Ref::steal(PyUnicode_FromFormat("Level %S", level_));
        }
        if (!PyUnicode_CheckExact(levelname_.get()) || PyUnicode_READY(levelname_.get()) < 0) {
            return nullptr;
        }
        return levelname_.get();
    }

    PyObject* named_;
    PyObject* frame_;
    PyObject* message_;
    PyObject* level_;
    double created_ = 0;
    long long msecs_ = 0;
    long long second_ = 0;
    Ref thread_name_;
    Ref caller_, funcname_, levelname_, base_holder_;
    PyObject* basename_ = nullptr;
    int lineno_ = 0;
    bool formatted_ = false;
    Ref lines_[2];
    Ref record_;
};

// ---- handlers ------------------------------------------------------------------------

// try: body() finally: final(), with Python's chaining when both raise.
template <class Body, class Final>
void try_finally(Body&& body, Final&& final) {
    try {
        body();
    } catch (const PyErrOccurred&) {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        try {
            final();
        } catch (const PyErrOccurred&) {
            chain_exceptions(type, value, tb);
            throw;
        }
        PyErr_Restore(type, value, tb);
        throw;
    }
    final();
}

// handler.<name>: the planned value while the handler's dict and the
// classes are unchanged (reading it then has no effect), else a lookup.
Ref handler_attr(const HandlerPlan& h, PyObject* handler, PyObject* planned, PyObject* name) {
    if (planned != nullptr) {
        const Ref dict_held = dict_of(handler);
        PyObject* dict = dict_held.get();
        if (dict != nullptr && dict_version(dict) == h.dict_tag && globals_still()) {
            return Ref::retain(planned);
        }
    }
    return getattr(handler, name);
}

// Handler.acquire / Handler.release: `if self.lock: self.lock.acquire()`.
// Returns the lock.
Ref handler_lock(const HandlerPlan& h, PyObject* handler, PyObject* method) {
    Ref lock = handler_attr(h, handler, h.lock, LM_TEXT("lock"));
    if (truthy(lock.get())) {
        call_method(lock.get(), method);
    }
    return lock;
}

// Handler.format(record) for a handler that is still as planned, else the
// handler's own format() of the real record.
Ref format_line(Record& record, const HandlerPlan& h, PyObject* handler, PyObject* terminator) {
    if (globals_still() && handler_unchanged(h, handler)) {
        if (Ref line = record.line(h.format, terminator)) {
            return line;
        }
    }
    Ref msg = call_method(handler, names().format, {record.materialize()});
    if (terminator == nullptr) {
        return msg;
    }
    return Ref::steal(PyNumber_Add(msg.get(), terminator));
}

// StreamHandler.emit(record), then its flush(). `held` is the lock that
// handle() acquired.
void stream_emit(Record& record, const HandlerPlan& h, PyObject* handler, PyObject* held) {
    try {
        Ref stream = handler_attr(h, handler, h.stream, names().stream);
        Ref terminator = handler_attr(h, handler, h.terminator, LM_TEXT("terminator"));
        Ref line;
        if (PyUnicode_CheckExact(terminator.get()) && PyUnicode_READY(terminator.get()) == 0) {
            line = format_line(record, h, handler, terminator.get());
        } else {
            Ref msg = format_line(record, h, handler, nullptr);
            line = Ref::steal(PyNumber_Add(msg.get(), terminator.get()));
        }
        call_method(stream.get(), names().write, {line.get()});
        // self.flush(): `with self.lock:` around
        // `if self.stream and hasattr(self.stream, "flush"): self.stream.flush()`.
        // When that lock is the plain RLock that handle() holds, taking it
        // again only counts up and down: that pair is left out.
        auto flush = [&] {
            Ref current = handler_attr(h, handler, h.stream, names().stream);
            if (truthy(current.get())) {
                Ref probed = handler_attr(h, handler, h.stream, names().stream);
                Ref method;
                if (optional_attr(probed.get(), names().flush, method)) {
                    Ref target = handler_attr(h, handler, h.stream, names().stream);
                    call_method(target.get(), names().flush);
                }
            }
        };
        Ref lock = handler_attr(h, handler, h.lock, LM_TEXT("lock"));
        if (lock.get() == held && held != nullptr && Py_TYPE(held) == originals().rlock) {
            flush();
        } else {
            handler_lock(h, handler, names().acquire);
            try_finally(flush, [&] { handler_lock(h, handler, names().release); });
        }
    } catch (const PyErrOccurred&) {
        if (PyErr_ExceptionMatches(PyExc_RecursionError) || !handler::raising_exception()) {
            throw;
        }
        handler::Caught e;
        call_method(handler, names().handleError, {record.materialize()});
    }
}

// ---- the file handler's size test ------------------------------------------------------

// Whether a text stream with this encoding keeps no encoder state that a
// seek would reset: the standard UTF-8 codec. Kept per encoding object (each
// stream has its own), which is held so its address is not reused.
struct EncodingSeen {
    Ref encoding;
    bool utf8 = false;
};
EncodingSeen seen_encodings[4];
int next_encoding = 0;

bool stateless_encoding(PyObject* encoding) {
    for (const EncodingSeen& e : seen_encodings) {
        if (e.encoding.get() == encoding) {
            return e.utf8;
        }
    }
    Originals& o = originals();
    Ref info = call(o.codecs_lookup.get(), {encoding});
    Ref name = getattr(info.get(), names().name);
    Ref encoder = getattr(info.get(), LM_TEXT("incrementalencoder"));
    EncodingSeen& e = seen_encodings[next_encoding];
    next_encoding = (next_encoding + 1) % 4;
    e.encoding = Ref::retain(encoding);
    e.utf8 = PyUnicode_CheckExact(name.get()) &&
             PyUnicode_CompareWithASCIIString(name.get(), "utf-8") == 0 &&
             encoder.get() == o.utf8_encoder.get();
    return e.utf8;
}

// No key of obj's instance dict stands in for one of these methods.
bool methods_plain(PyObject* obj, std::initializer_list<PyObject*> methods) {
    const Ref dict = dict_of(obj);
    return !dict || !has_any(dict.get(), methods);
}

// The file handler's own _should_rollover: seek(0, 2) and tell() on the
// text stream, `size >= maxBytes`, any Exception answering "not full". On a
// stream exactly as _open_file makes it (a text layer over a buffered writer
// over a file, open, seekable, in UTF-8) the same answer costs less: the
// text layer's seek begins with its flush(), which is called here as it
// would call it, and what its seek and tell then measure, with nothing
// left buffered, is where the file's end is, which one seek of the raw
// file to its end answers. Empty when the method itself must answer.
Ref size_test(const HandlerPlan& h, PyObject* handler) {
    if (h.kind != Kind::file || h.own_size_test || !globals_still() || !globals().size_test ||
        !handler_unchanged(h, handler) || h.stream == nullptr) {
        return Ref{};
    }
    Originals& o = originals();
    Ref stream = Ref::retain(h.stream);  // held by the handler's dict
    if (Py_TYPE(stream.get()) != as_type(o.text_io)) {
        return Ref{};
    }
    Ref raw;
    try {
        Ref buffer = getattr(stream.get(), LM_TEXT("buffer"));
        if (Py_TYPE(buffer.get()) != as_type(o.buffered_writer)) {
            return Ref{};
        }
        raw = getattr(buffer.get(), LM_TEXT("raw"));
        if (Py_TYPE(raw.get()) != as_type(o.file_io) ||
            !methods_plain(stream.get(), {names().seek, names().tell}) ||
            !methods_plain(buffer.get(), {names().seek, names().tell}) ||
            !methods_plain(raw.get(), {names().seek, names().tell, LM_TEXT("seekable")})) {
            return Ref{};
        }
        Ref closed = getattr(raw.get(), LM_TEXT("closed"));
        if (closed.get() != Py_False) {
            return Ref{};
        }
        Ref seekable = call_method(raw.get(), LM_TEXT("seekable"));
        if (seekable.get() != Py_True) {
            return Ref{};  // a pipe or a terminal: its seek raises
        }
        Ref encoding = getattr(stream.get(), names().encoding);
        if (!stateless_encoding(encoding.get())) {
            return Ref{};
        }
    } catch (const PyErrOccurred&) {
        if (!handler::raising_exception()) {
            throw;
        }
        PyErr_Clear();
        return Ref{};
    }
    // The text layer's seek(0, 2) first flushes; when that fails, the
    // method answers "not full" without measuring.
    try {
        call_method(stream.get(), names().flush);
    } catch (const PyErrOccurred&) {
        if (!handler::raising_exception()) {
            throw;
        }
        PyErr_Clear();
        return boolean(false);
    }
    try {
        Ref offset = integer(0);
        Ref from_end = integer(2);
        Ref size = call_method(raw.get(), names().seek, {offset.get(), from_end.get()});
        if (!PyLong_CheckExact(size.get())) {
            return Ref{};
        }
        Ref limit = getattr(handler, names().maxBytes);
        return Ref::steal(PyObject_RichCompare(size.get(), limit.get(), Py_GE));
    } catch (const PyErrOccurred&) {
        if (!handler::raising_exception()) {
            throw;
        }
        PyErr_Clear();
        return Ref{};
    }
}

// The file handler's emit, with the line made here.
class DirectText final : public handler::RecordText {
public:
    DirectText(Record& record, const HandlerPlan& h) : record_(record), plan_(h) {}
    Ref line(PyObject* handler) override {
        return format_line(record_, plan_, handler, LM_TEXT("\n"));
    }
    PyObject* record() override { return record_.materialize(); }
    Ref should_rollover(PyObject* handler) override {
        if (Ref full = size_test(plan_, handler)) {
            return full;
        }
        return handler::RecordText::should_rollover(handler);
    }

private:
    Record& record_;
    const HandlerPlan& plan_;
};

// Handler.handle(record) for a planned handler (its filters are empty).
void handle_direct(Record& record, const HandlerPlan& h, PyObject* handler) {
    Ref held = handler_lock(h, handler, names().acquire);
    try_finally(
        [&] {
            if (h.kind == Kind::stream) {
                stream_emit(record, h, handler, truthy(held.get()) ? held.get() : nullptr);
            } else {
                DirectText text(record, h);
                handler::emit_record(handler, text);
            }
        },
        [&] { handler_lock(h, handler, names().release); });
}

// `if record.levelno >= hdlr.level: hdlr.handle(record)` on the real record.
void handle_ordinary(PyObject* record, PyObject* handler) {
    Ref levelno = getattr(record, LM_TEXT("levelno"));
    Ref level = getattr(handler, names().level);
    if (compare(levelno.get(), level.get(), Py_GE)) {
        call_method(handler, names().handle, {record});
    }
}

// Logger.handle(record) -> callHandlers(record) for a planned logger.
void call_handlers(Record& record, const Plan& plan, PyObject* level) {
    Ref handlers = Ref::retain(plan.handlers);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
        Ref handler = Ref::retain(PyList_GET_ITEM(handlers.get(), i));
        const HandlerPlan* h = i < plan.count ? &plan.handler[i] : nullptr;
        if (h != nullptr && globals_still() && handler_unchanged(*h, handler.get())) {
            if (compare(level, h->level, Py_GE)) {
                handle_direct(record, *h, handler.get());
            }
        } else {
            handle_ordinary(record.materialize(), handler.get());
        }
    }
    // `if not c.propagate: c = None else: c = c.parent`, and on up.
    const Ref dict_held = dict_of(plan.logger);
    PyObject* dict = dict_held.get();
    if (dict != nullptr && dict_version(dict) == plan.dict_tag) {
        return;  // propagate is still false
    }
    Ref c = Ref::retain(plan.logger);
    while (truthy(getattr(c.get(), LM_TEXT("propagate")).get())) {
        c = getattr(c.get(), LM_TEXT("parent"));
        if (!truthy(c.get())) {
            break;
        }
        Ref parents = getattr(c.get(), names().handlers);
        Ref iterator = Ref::steal(PyObject_GetIter(parents.get()));
        while (Ref handler = Ref::maybe(PyIter_Next(iterator.get()))) {
            handle_ordinary(record.materialize(), handler.get());
        }
        if (PyErr_Occurred()) {
            raise_current();
        }
    }
}

}  // namespace

// ---- entry ------------------------------------------------------------------------------

void capture_originals(PyObject* ns) {
    Originals& o = originals();
    // Once per process: the interned names are kept.
    auto item = [&](PyObject* owner, const char* name) { return getattr(owner, intern_literal(name)); };
    o.logging = Ref::retain(entry(ns, names().logging));
    o.time = Ref::retain(entry(ns, LM_TEXT("time")));
    o.os = Ref::retain(entry(ns, LM_TEXT("os")));
    o.threading = Ref::retain(entry(ns, LM_TEXT("threading")));
    // sys is always loaded; taken from sys.modules without an import that an
    // import hook would see (the module body imports only what it binds).
    o.sys = Ref::steal(PyImport_GetModule(LM_TEXT("sys")));
    o.os_path = item(o.os.get(), "path");
    PyObject* logging = o.logging.get();
    o.currentframe = item(logging, "currentframe");
    o.get_level_name = item(logging, "getLevelName");
    o.formatter = item(logging, "Formatter");
    o.log_record = item(logging, "LogRecord");
    o.logger = item(logging, "Logger");
    o.stream_handler = item(logging, "StreamHandler");
    o.percent_style = item(logging, "PercentStyle");
    o.file_handler = Ref::retain(entry(ns, LM_TEXT("WindowsSafeRotatingFileHandler")));
    o.time_time = item(o.time.get(), "time");
    o.localtime = item(o.time.get(), "localtime");
    o.strftime = item(o.time.get(), "strftime");
    o.getpid = item(o.os.get(), "getpid");
    o.basename = item(o.os_path.get(), "basename");
    o.splitext = item(o.os_path.get(), "splitext");
    o.current_thread = item(o.threading.get(), "current_thread");
    o.get_ident = item(o.threading.get(), "get_ident");
    for (const Ref* cls : {&o.formatter, &o.log_record, &o.logger, &o.stream_handler,
                           &o.percent_style, &o.file_handler}) {
        if (!PyType_Check(cls->get())) {
            raise(PyExc_TypeError, "logging class expected");
        }
    }
    {
        Ref thread = item(o.threading.get(), "Thread");
        if (!PyType_Check(thread.get())) {
            raise(PyExc_TypeError, "threading.Thread is not a class");
        }
        if (PyObject* name = type_lookup(as_type(thread), LM_TEXT("name"))) {
            o.thread_name = Ref::retain(name);
        }
    }
    o.default_time_format = item(o.formatter.get(), "default_time_format");
    {
        Ref lock = call_method(o.threading.get(), LM_TEXT("RLock"));
        o.rlock = Py_TYPE(lock.get());  // a built-in type, alive for the process
    }
    if (PyObject* method = type_lookup(as_type(o.file_handler), names()._should_rollover)) {
        o.should_rollover = Ref::retain(method);
    }
    {
        // Both loaded while the interpreter starts; taken without an import.
        Ref io = Ref::steal(PyImport_GetModule(LM_TEXT("io")));
        Ref codecs = Ref::steal(PyImport_GetModule(LM_TEXT("codecs")));
        o.text_io = item(io.get(), "TextIOWrapper");
        o.buffered_writer = item(io.get(), "BufferedWriter");
        o.file_io = item(io.get(), "FileIO");
        o.codecs_lookup = item(codecs.get(), "lookup");
        Ref utf8 = call(o.codecs_lookup.get(), {LM_TEXT("utf-8")});
        o.utf8_encoder = item(utf8.get(), "incrementalencoder");
        for (const Ref* cls : {&o.text_io, &o.buffered_writer, &o.file_io}) {
            if (!PyType_Check(cls->get())) {
                raise(PyExc_TypeError, "io class expected");
            }
        }
    }

    // What the ordinary road would call on these classes, as it is now.
    const struct {
        const Ref* cls;
        std::initializer_list<const char*> attrs;
    } table[] = {
        {&o.logger, {"handle", "callHandlers", "makeRecord", "filter"}},
        {&o.log_record, {"__new__", "__init__", "getMessage"}},
        {&o.formatter,
         {"__new__", "__init__", "format", "formatTime", "usesTime", "formatMessage", "converter",
          "default_time_format", "default_msec_format"}},
        {&o.percent_style,
         {"__new__", "__init__", "format", "_format", "usesTime", "validate", "asctime_search",
          "validation_pattern"}},
        {&o.stream_handler,
         {"handle", "filter", "acquire", "release", "emit", "format", "flush", "handleError"}},
        {&o.file_handler, {"handle", "filter", "acquire", "release", "emit", "format"}},
    };
    for (const auto& row : table) {
        for (const char* attr : row.attrs) {
            PyObject* name = intern_literal(attr);
            PyObject* value = type_lookup(as_type(*row.cls), name);
            if (value == nullptr) {
                return;  // not the logging this was written for: no direct road
            }
            o.class_attrs.push_back({as_type(*row.cls), name, Ref::retain(value)});
        }
    }
    // The values the direct road writes in their place.
    {
        PyObject* converter = type_lookup(as_type(o.formatter), LM_TEXT("converter"));
        Ref msec = item(o.formatter.get(), "default_msec_format");
        if (converter != o.localtime.get() ||
            PyUnicode_CompareWithASCIIString(o.default_time_format.get(), "%Y-%m-%d %H:%M:%S") !=
                0 ||
            PyUnicode_CompareWithASCIIString(msec.get(), "%s,%03d") != 0 || !o.thread_name) {
            return;
        }
    }
    o.captured = true;
}

bool log(PyObject* self, PyObject* message, PyObject* level, Ref& frame_out) {
    if (!PyLong_CheckExact(level) || !PyUnicode_CheckExact(message) ||
        PyUnicode_READY(message) < 0) {
        return false;
    }
    PyThreadState* thread = PyThreadState_Get();
    if (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr) {
        return false;
    }
    if (!globals_ok()) {
        return false;
    }
    PyFrameObject* innermost = PyEval_GetFrame();
    if (innermost == nullptr) {
        return false;  // logging.currentframe() raises: the ordinary road says so
    }
    // logging.currentframe() is sys._getframe(1) from a lambda: its audit
    // event, and its answer, the innermost Python frame.
    frame_out = Ref::retain(reinterpret_cast<PyObject*>(innermost));
    check(PySys_Audit("sys._getframe", "(O)", frame_out.get()));

    // From here the ordinary road would go on with this frame; an audit
    // hook may have changed anything.
    if (!globals_still() || !self_type_ok(Py_TYPE(self))) {
        return false;
    }
    PyObject* name = thread_name();
    if (name == nullptr) {
        return false;
    }
    Ref named = self_attr(self, names().logger);
    Plan plan;
    if (!current_plan(named.get(), plan)) {
        return false;
    }
    Ref file_level = self_attr(self, names().file_log_level);
    if (!PyLong_CheckExact(file_level.get())) {
        return false;
    }

    // The record is made here on the ordinary road; nothing of it is
    // visible until it is handled or its time formatted.
    Record record(named.get(), frame_out.get(), message, level);
    record.set_thread_name(name);
    bool stamped = false;
    if (compare(level, file_level.get(), Py_GE)) {
        record.stamp();
        stamped = true;
        Ref handling = self_attr(self, names().logger);
        if (handling.get() == named.get()) {
            call_handlers(record, plan, level);
        } else {
            call_method(handling.get(), names().handle, {record.materialize()});
        }
    }

    Ref gui_logger = getattr(self, names().gui_logger);
    if (truthy(gui_logger.get())) {
        Ref gui_level = getattr(self, names().gui_log_level);
        if (compare(level, gui_level.get(), Py_GE)) {
            if (!stamped) {
                record.stamp();
            }
            Ref line;
            if (globals_still()) {
                Builder b;
                b.add("[", 1);
                b.add(clock_text(globals(), record.second()));
                b.add("] ", 2);
                b.add(message);
                line = b.finish();
            } else {
                Ref formatter_class = getattr(global(names().logging).get(), LM_TEXT("Formatter"));
                Ref formatter = call(formatter_class.get(), {},
                                     {{names().fmt, LM_TEXT("[%(asctime)s] %(message)s")},
                                      {names().datefmt, LM_TEXT("%H:%M:%S")}});
                line = call_method(formatter.get(), names().format, {record.materialize()});
            }
            except_exception([&] {
                Ref callback = getattr(self, names().gui_logger);
                call(callback.get(), {line.get()});
            });
        }
    }
    return true;
}

}  // namespace lm::logger::fast_path
