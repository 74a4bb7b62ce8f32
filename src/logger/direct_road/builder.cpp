// The loop over the tables of conditions.cpp: the global layer, the
// calling thread, the Logger instance's class and the plans of named
// loggers (builder.hpp).
#include "logger/direct_road/builder.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "core/class_verdicts.hpp"
#include "core/held.hpp"
#include "core/state.hpp"
#include "logger/formats.hpp"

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

// The names of lookups(), per row: the module's and the function's, and
// the module it is read with, interned once, kept for the process.
struct LookupNames {
    std::vector<PyObject*> modules, names, with;
};

// The functions LogRecord looks up in modules imported later (lookups()):
// sys's dict and sys.modules are watched first, then each module's dict
// before its function decides.
bool lookups_plain(GlobalLayer& g, const RecordSettings& settings) {
    const std::span<const Lookup> rows = lookups();
    if (std::none_of(rows.begin(), rows.end(),
                     [&](const Lookup& row) { return settings.*row.setting; })) {
        return true;
    }
    LookupNames& names = process_state<LookupNames>();
    if (names.modules.empty()) {
        for (const Lookup& row : rows) {
            names.modules.push_back(intern_literal(row.module));
            names.names.push_back(intern_literal(row.name));
            names.with.push_back(row.with_module != nullptr ? intern_literal(row.with_module) : nullptr);
        }
    }
    PyObject* sys = PyModule_GetDict(originals().sys.get());
    watch(g, sys);
    PyObject* modules = dict_item(sys, LM_TEXT("modules"));
    if (modules == nullptr || !PyDict_CheckExact(modules)) {
        return false;
    }
    watch(g, modules);
    PyObject* previous = nullptr;  // the function of the row before
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Lookup& row = rows[i];
        if (!(settings.*row.setting)) {
            continue;
        }
        if (names.with[i] != nullptr && dict_item(modules, names.with[i]) == nullptr) {
            continue;  // read only with that module
        }
        PyObject* module = dict_item(modules, names.modules[i]);
        if (module == nullptr) {
            if (names.with[i] != nullptr) {
                return false;  // imported with the other one: it should be there
            }
            continue;  // not imported: LogRecord does not ask it
        }
        if (!PyModule_CheckExact(module)) {
            return false;
        }
        PyObject* dict = PyModule_GetDict(module);
        watch(g, dict);
        PyObject* function = dict_item(dict, names.names[i]);
        bool plain = false;
        switch (row.test) {
        case LookupTest::builtin:
            plain = function != nullptr && PyCFunction_CheckExact(function);
            break;
        case LookupTest::function:
            plain = function != nullptr && PyFunction_Check(function);
            break;
        case LookupTest::same:
            plain = function != nullptr && function == previous;
            break;
        }
        if (!plain) {
            return false;
        }
        previous = function;
    }
    return true;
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
    // The rows of Scope::size_test decide only the native size test, which
    // also reads the file handler's attributes without their lookup.
    g.size_test = as_type(o.file_handler)->tp_getattro == PyObject_GenericGetAttr;
    for (const ClassAttr& attr : o.class_attrs) {
        if (type_lookup(attr.type, attr.name) == attr.value.get()) {
            continue;
        }
        if (!attr.size_test) {
            return false;
        }
        g.size_test = false;
    }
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
PyObject* thread_name(bool& as_kept) {
    as_kept = false;
    GlobalLayer& g = global_layer();
    const void* me = &this_thread_seen;
    ThreadSeen* t = this_thread_seen;
    PyObject* active = g.active.get();
    // The thread's entry of _active is watched with _active.
    if (reread<Fact::thread_entry>(t != nullptr && t->owner == me && !t->proof.empty() &&
                                   t->proof.still())) {
        if (!t->ok) {
            return nullptr;
        }
        // What no watcher sees: the thread's class and which dict it has.
        // Its dict is compared where the thread keeps it; one kept
        // elsewhere is not the one read, which was read from there.
        if (reread<Fact::thread_class>(t->type.is(Py_TYPE(t->thread.get())))) {
            if (reread<Fact::thread_dict>(t->dict.is(instance_dict_in_place(t->thread.get())))) {
                as_kept = true;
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

namespace {

// Entries for the Logger instances last logged through. Where such a
// proof is never still (stores cannot be seen on this interpreter), none
// is kept.
struct SelvesSeen : RoundRobin<SelfSeen, 4> {
    bool unseen = false;
};

}  // namespace

PyObject* SelfAttrs::name(SelfAttr attr) {
    switch (attr) {
    case SelfAttr::logger:
        return LM_TEXT("logger");
    case SelfAttr::file_log_level:
        return LM_TEXT("file_log_level");
    case SelfAttr::gui_logger:
        return LM_TEXT("gui_logger");
    case SelfAttr::gui_log_level:
        return LM_TEXT("gui_log_level");
    }
    return nullptr;
}

bool SelfAttrs::open() {
    SelvesSeen& selves = process_state<SelvesSeen>();
    if (SelfSeen* known = selves.find([&](SelfSeen& s) { return s.holds(self_); })) {
        seen_ = known;
        return true;
    }
    SelfSeen* slot = nullptr;
    if (!selves.unseen) {
        // What the oldest entry held is let go before anything is read:
        // letting go may run code.
        slot = &selves.replace();
        const Proof released = std::move(slot->proof);
        *slot = SelfSeen{};
    }
    PyTypeObject* type = Py_TYPE(self_);
    if (!self_type_ok(type)) {
        return false;
    }
    dict_ = dict_of(self_);
    Proof proof;
    if (slot == nullptr || !dict_ || !proof.add(type)) {
        return true;  // read from the dict, or looked up
    }
    PyObject* dict = dict_.get();
    proof.add_attributes(self_, dict);
    for (int i = 0; i < kSelfAttrs; ++i) {
        slot->attrs[i] = Borrowed<>(dict_item(dict, name(static_cast<SelfAttr>(i))));
    }
    slot->self = Compared<>(self_);
    slot->type = Compared<PyTypeObject>(type);
    slot->dict = Borrowed<>(dict);
    slot->proof = std::move(proof);
    selves.unseen = !slot->proof.still();
    seen_ = slot;
    return true;
}

// ---- plans for named loggers ---------------------------------------------------------

namespace {

struct Plans : RoundRobin<Shared<KeptPlan>, 8> {};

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

// The rows' names, interned once, kept for the process.
struct RowNames {
    std::vector<PyObject*> names;
};

PyObject* row_name(std::size_t i) {
    std::vector<PyObject*>& names = process_state<RowNames>().names;
    if (names.empty()) {
        for (const InstanceValue& row : instance_values()) {
            names.push_back(intern_literal(row.name));
        }
    }
    return names[i];
}

// What a plan is being built into.
struct Building {
    KeptPlan& kept;
    HandlerPlan* handler = nullptr;  // while a handler's rows are read
};

bool plan_object(Building& b, Holder holder, PyObject* obj);

// One row: `value` is dict[row.name] (null when there is none).
bool read_row(Building& b, const InstanceValue& row, PyObject* value, PyObject* obj) {
    Plan& p = b.kept.plan;
    HandlerPlan* h = b.handler;
    bool flag = true;
    switch (row.test) {
    case Test::present:
        return value != nullptr;
    case Test::false_flag:
        return plain_flag(value, flag) && !flag;
    case Test::exact_list:
        if (value == nullptr || !PyList_CheckExact(value)) {
            return false;
        }
        break;
    case Test::exact_int:
        if (value == nullptr || !PyLong_CheckExact(value)) {
            return false;
        }
        break;
    case Test::none:
        return value == Py_None;
    case Test::kept:
        break;
    case Test::kept_not_none:
        if (value == Py_None) {
            return false;
        }
        break;
    case Test::kept_or_class:
        if (value == nullptr) {
            value = type_lookup(Py_TYPE(obj), row_name(static_cast<std::size_t>(&row - instance_values().data())));
        }
        break;
    case Test::own:
        h->own_size_test = value != nullptr;
        return true;
    case Test::formatter:
    case Test::style:
        if (value == nullptr) {
            return false;
        }
        h->*row.handler_field = Borrowed<>(value);
        return plan_object(b, row.test == Test::formatter ? Holder::formatter : Holder::style, value);
    case Test::one_format:
        if (value == nullptr || !PyUnicode_CheckExact(value)) {
            return false;
        }
        if (PyUnicode_CompareWithASCIIString(value, kSimpleFormat) == 0) {
            h->format = Format::simple;
        } else if (PyUnicode_CompareWithASCIIString(value, kDetailedFormat) == 0) {
            h->format = Format::detailed;
        } else {
            return false;
        }
        return true;
    case Test::hides_nothing:
        return true;  // read by plan_object, over the whole dict
    }
    if (row.plan_field != nullptr) {
        p.*row.plan_field = Borrowed<>(value);
    } else if (row.handler_field != nullptr) {
        h->*row.handler_field = Borrowed<>(value);
    }
    return true;
}

// The class `obj` must be of exactly, as its holder says.
PyTypeObject* holder_class(const Building& b, Holder holder) {
    const Originals& o = originals();
    switch (holder) {
    case Holder::named_logger:
        return as_type(o.logger);
    case Holder::handler:
        return b.handler->type.get();
    case Holder::formatter:
        return as_type(o.formatter);
    case Holder::style:
        return as_type(o.percent_style);
    }
    return nullptr;
}

// Watches the holder, then reads its rows: `obj`, of exactly its holder's
// class, with its attributes in its instance dict, added to the proof
// before any of them decides.
bool plan_object(Building& b, Holder holder, PyObject* obj) {
    PyTypeObject* type = holder_class(b, holder);
    if (Py_TYPE(obj) != type) {
        return false;
    }
    const Ref dict_held = dict_of(obj);
    PyObject* dict = dict_held.get();
    if (dict == nullptr) {
        return false;
    }
    Proof& proof = b.kept.proof;
    HandlerPlan* h = b.handler;
    switch (holder) {
    case Holder::named_logger: {
        const Proof::Part begun = proof.begin_part();
        proof.add_attributes(obj, dict);
        b.kept.plan.logger_part = proof.end_part(begun);
        b.kept.plan.dict = Compared<>(dict);
        break;
    }
    case Holder::handler:
        if (!proof.add(type)) {
            return false;
        }
        proof.add_attributes(obj, dict);
        h->dict = Compared<>(dict);
        break;
    case Holder::formatter:
        proof.add_attributes(obj, dict);
        h->formatter_dict = Compared<>(dict);
        break;
    case Holder::style:
        proof.add_attributes(obj, dict);
        h->style_dict = Compared<>(dict);
        break;
    }
    // The methods the direct road stands in for must be the class's.
    if ((holder == Holder::named_logger || holder == Holder::handler) && hides_class_attr(dict, type)) {
        return false;
    }
    const std::span<const InstanceValue> rows = instance_values();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const InstanceValue& row = rows[i];
        if (row.holder != holder || (row.only == Only::file && h->kind != Kind::file)) {
            continue;
        }
        if (row.test == Test::hides_nothing) {
            if (!shadows_nothing(dict, type)) {
                return false;
            }
            continue;
        }
        if (!read_row(b, row, dict_item(dict, row_name(i)), obj)) {
            return false;
        }
    }
    return true;
}

bool plan_handler(Building& b, HandlerPlan& h, PyObject* handler) {
    Originals& o = originals();
    h.handler = Compared<>(handler);
    if (Py_TYPE(handler) == as_type(o.stream_handler)) {
        h.kind = Kind::stream;
    } else if (Py_TYPE(handler) == as_type(o.file_handler)) {
        h.kind = Kind::file;
    } else {
        return false;
    }
    h.type = Borrowed<PyTypeObject>(Py_TYPE(handler));  // one of the originals
    h.lock = h.stream = h.terminator = h.file_lock = h.max_bytes = Borrowed<>(nullptr);
    b.handler = &h;
    // The handler's part of the proof: its class and its attributes, its
    // formatter's and the style's (read by its rows).
    const Proof::Part begun = b.kept.proof.begin_part();
    if (!plan_object(b, Holder::handler, handler)) {
        return false;
    }
    h.part = b.kept.proof.end_part(begun);
    return true;
}

void build_plan(KeptPlan& k, PyObject* logger) {
    Plan& p = k.plan;
    p.logger = Compared<>(logger);
    for (HandlerPlan& h : p.handler) {
        h.kept = &k;
    }
    Building b{k};
    if (!plan_object(b, Holder::named_logger, logger)) {
        return;
    }
    PyObject* handlers = p.handlers.get();
    const Py_ssize_t count = PyList_GET_SIZE(handlers);
    if (count < 1 || count > kMaxHandlers) {
        return;  // no handler: lastResort's business
    }
    p.count = static_cast<int>(count);
    for (int i = 0; i < p.count; ++i) {
        if (!plan_handler(b, p.handler[i], PyList_GET_ITEM(handlers, i))) {
            return;
        }
    }
    p.eligible = true;
}

// What no watcher sees of a plan whose whole proof was found still just
// now: the lists' contents, each planned object's class and instance dict.
bool plan_holds(const KeptPlan& k, PyObject* dict) {
    const Plan& p = k.plan;
    if (!p.eligible || !reread<Fact::logger_dict>(p.dict.is(dict)) ||
        !reread<Fact::logger_filters_empty>(PyList_GET_SIZE(p.filters.get()) == 0) ||
        !reread<Fact::logger_handlers>(PyList_GET_SIZE(p.handlers.get()) == p.count)) {
        return false;
    }
    for (int i = 0; i < p.count; ++i) {
        if (!handler_reads_as_planned(p.handler[i], PyList_GET_ITEM(p.handlers.get(), i))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The kept plan of `logger`, when the direct road applies to it.
Shared<KeptPlan> current_plan(PyObject* logger, bool& as_kept) {
    as_kept = false;
    if (!reread<Fact::logger_class>(Py_TYPE(logger) == as_type(originals().logger))) {
        return {};
    }
    Plans& plans = process_state<Plans>();
    Shared<KeptPlan>* slot = plans.find(
        [&](const Shared<KeptPlan>& k) { return k && k->plan.logger.is(logger); });
    if (slot == nullptr) {
        slot = &plans.replace();
    } else if (KeptPlan& kept = **slot; kept.plan.eligible && kept.proof.still() &&
                                        plan_holds(kept, instance_dict_in_place(logger))) {
        // The logger's dict is compared where the logger keeps it; one kept
        // elsewhere is not the planned one, which was read from there.
        as_kept = true;
        return *slot;
    }
    // A handler, formatter or list may have changed in place; a refusal
    // is not kept, since what refused may live outside what the plan read.
    // The slot's plan is let go before anything is read (letting go may
    // run code); a record that holds it follows it still.
    slot->reset();
    const Ref dict_held = dict_of(logger);
    PyObject* dict = dict_held.get();
    if (dict == nullptr) {
        return {};
    }
    auto built = Shared<KeptPlan>::make();
    build_plan(*built, logger);
    *slot = built;
    if (!built->proof.still() || !plan_holds(*built, dict)) {
        return {};
    }
    return built;
}

}  // namespace lm::logger::direct_road
