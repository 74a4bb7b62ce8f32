// Logger.log's direct road (see direct_road.hpp).
//
// The standard library's attributes the road takes at import and checks
// are the tables of conditions.cpp. What the road found is kept in
// caches, each with one Proof (core/interpreter.hpp) of what it was read
// from, asked on every record, and rebuilt only when something it was read
// from changed:
//
//   GlobalLayer  the module namespace, logging, time, os, os.path,
//                threading, sys and the classes involved: the functions
//                that making and formatting a record would call are the
//                originals taken at import (builder.cpp).
//   ThreadSeen   per thread: the threading.Thread object of this thread
//                and its name (threading._active, the thread's class and
//                its dict unchanged; which class and dict it has, read
//                again) (builder.cpp).
//   SelfTypes    per class of Logger: its instances' attributes that the
//                road reads are instance entries (builder.cpp).
//   SelvesSeen   per Logger: those attributes' entries in its instance dict
//                (its class and attributes unchanged; which class and dict
//                it has, read again) (builder.cpp).
//   Plan         per named logger: no filters, no propagation, the
//                handlers, each a plain StreamHandler or the module's file
//                handler with a standard formatter of one of the two
//                formats (builder.cpp); a record holds a share of the plan
//                it follows, which is never built again in place.
//   Rejections   per Logger and level: a record neither threshold admits
//                (below).
//   StandardSeen the last stream found to be sys.__stderr__ or
//                sys.__stdout__, while sys's dict is unchanged (output.cpp).
//   Proofs       per stream: its io stack is a TextIOWrapper over a
//                BufferedWriter (or straight over the FileIO) with no method
//                set on them, and its descriptor and kind; the objects'
//                dicts are watched, their state is read again on every record
//                (descriptor_write.cpp, with Raws per FileIO and Encodings
//                per encoding name).
//
// A proof holds the dicts and classes it watches. Objects borrowed from
// them are only followed while the proof is still, so a cached pointer is
// never used after its object could have gone; an object that is only
// compared is never followed. What no watcher sees (list contents, which
// class and which dict an object has, a stream's state, the thread, a
// tracer) is read again on every record.
#include "logger/formats.hpp"
#include "logger/direct_road.hpp"
#include "logger/logger.hpp"

#include "core/flow.hpp"
#include "core/held.hpp"
#include "core/recursion.hpp"
#include "logger/direct_road/builder.hpp"
#include "logger/direct_road/conditions.hpp"
#include "logger/direct_road/output.hpp"
#include "logger/direct_road/record.hpp"
#include "logger/direct_road/text.hpp"

namespace lm::logger::direct_road {

// ---- entry ------------------------------------------------------------------------------

namespace {

Ref taken_attr(PyObject* owner, const char* name) {
    return getattr(owner, intern_literal(name));  // once per process: the name is kept
}

// What the module body has bound by now.
Ref bound(PyObject* ns, PyObject* name) {
    PyObject* value = dict_item(ns, name);
    if (value == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        raise_current();
    }
    return Ref::retain(value);
}

void require_classes(std::initializer_list<const Ref*> classes) {
    for (const Ref* cls : classes) {
        if (!PyType_Check(cls->get())) {
            raise(PyExc_TypeError, "a class expected where the standard library has one");
        }
    }
}

// The facts about the standard library that the lines depend on.
void take_facts(Originals& o) {
    Ref thread = taken_attr(o.threading.get(), "Thread");
    require_classes({&thread});
    if (PyObject* name = type_lookup(as_type(thread), LM_TEXT("name"))) {
        o.thread_name = Ref::retain(name);
    }
    // Which clock LogRecord.__init__ reads: the names its code uses.
    Ref init = taken_attr(o.log_record.get(), "__init__");
    Ref code = taken_attr(init.get(), "__code__");
    Ref used = taken_attr(code.get(), "co_names");
    o.clock_ns = check(PySequence_Contains(used.get(), LM_TEXT("time_ns"))) == 1;
    // How Handler.handle takes its lock: the names its code uses.
    Ref handle = taken_attr(o.stream_handler.get(), "handle");
    Ref handle_code = taken_attr(handle.get(), "__code__");
    Ref handle_names = taken_attr(handle_code.get(), "co_names");
    o.handle_enters_lock = check(PySequence_Contains(handle_names.get(), LM_TEXT("acquire"))) == 0;
    Ref lock = call_method(o.threading.get(), LM_TEXT("RLock"));
    o.rlock = Py_TYPE(lock.get());  // a built-in type, alive for the process
    if (o.rlock->tp_dictoffset == 0) {
        o.rlock_acquire.take(o.rlock, "acquire");
        o.rlock_release.take(o.rlock, "release");
    }
    if (!PyUnicode_CheckExact(o.linesep.get())) {
        o.linesep.reset();
    }
}

// The io stack _open_file makes, and the UTF-8 codec. Both modules are
// loaded while the interpreter starts; taken without an import.
void take_io(Originals& o) {
    Ref io = Ref::steal(PyImport_GetModule(LM_TEXT("io")));
    Ref codecs = Ref::steal(PyImport_GetModule(LM_TEXT("codecs")));
    o.text_io = taken_attr(io.get(), "TextIOWrapper");
    o.buffered_writer = taken_attr(io.get(), "BufferedWriter");
    o.file_io = taken_attr(io.get(), "FileIO");
    if (PyType_Check(o.text_io.get())) {
        o.text_flush.take(as_type(o.text_io), "flush");
    }
    o.codecs_lookup = taken_attr(codecs.get(), "lookup");
    Ref utf8 = call(o.codecs_lookup.get(), {LM_TEXT("utf-8")});
    o.utf8_encoder = taken_attr(utf8.get(), "incrementalencoder");
    require_classes({&o.text_io, &o.buffered_writer, &o.file_io});
}

// False when logging is not the one the direct road was written for.
bool take_class_attrs(Originals& o) {
    for (const ClassAttrs& row : class_attrs()) {
        PyTypeObject* cls = as_type(o.*row.cls);
        for (const ClassAttrName& attr : row.attrs) {
            PyObject* name = intern_literal(attr.name);
            PyObject* value = type_lookup(cls, name);
            if (value == nullptr && attr.scope != Scope::size_test) {
                return false;
            }
            o.class_attrs.push_back({cls, name, Ref::maybe(Py_XNewRef(value)), attr.unhidden,
                                     attr.scope == Scope::size_test});
        }
    }
    // The values the direct road writes in their place.
    PyObject* converter = type_lookup(as_type(o.formatter), LM_TEXT("converter"));
    Ref msec = taken_attr(o.formatter.get(), "default_msec_format");
    return converter == o.localtime.get() &&
           PyUnicode_CompareWithASCIIString(o.default_time_format.get(), "%Y-%m-%d %H:%M:%S") ==
               0 &&
           PyUnicode_CompareWithASCIIString(msec.get(), "%s,%03d") == 0 && o.thread_name;
}

}  // namespace

void capture_originals(PyObject* ns) {
    Originals& o = originals();
    o.logging = bound(ns, LM_TEXT("logging"));
    o.time = bound(ns, LM_TEXT("time"));
    o.os = bound(ns, LM_TEXT("os"));
    o.threading = bound(ns, LM_TEXT("threading"));
    o.file_handler = bound(ns, LM_TEXT("WindowsSafeRotatingFileHandler"));
    // sys is always loaded; taken from sys.modules without an import that an
    // import hook would see (the module body imports only what it binds).
    o.sys = Ref::steal(PyImport_GetModule(LM_TEXT("sys")));
    for (const ModuleAttr& row : module_attrs()) {
        if (row.use != Use::check) {
            o.*row.field = taken_attr((o.*row.owner).get(), row.name);
        }
    }
    require_classes({&o.formatter, &o.log_record, &o.logger, &o.stream_handler,
                     &o.percent_style, &o.file_handler});
    take_facts(o);
    take_io(o);
    o.captured = take_class_attrs(o);
    // The rows of the tables, named, for the tests that break each in turn.
    Ref rows = listing();
    check(PyDict_SetItem(ns, LM_TEXT("_direct_road_conditions"), rows.get()));
}

namespace {

// The checks before any record work, then logging.currentframe()'s audit
// event and answer, and self's attributes opened. False: the ordinary road
// must run.
bool road_open(SelfAttrs& self, PyObject* message, PyObject* level, Ref& frame_out) {
    if (!PyLong_CheckExact(level) || !PyUnicode_CheckExact(message)) {
        return false;
    }
    if (!text_ready(message)) {
        raise_current();
    }
    // instrumented() reads three facts again: a trace function, a profile
    // function and a sys.monitoring tool.
    const bool traced = instrumented(PyThreadState_Get());
    if (reread<Fact::trace_function>(traced) || reread<Fact::profile_function>(traced) ||
        reread<Fact::monitoring_tool>(traced) || entry_layer() == nullptr) {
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
    // hook may have changed anything, and so may letting go of a replaced
    // entry of self's attributes.
    return self.open() && global_layer().still();
}

enum class Rejection { none, done, ordinary };

// A record that neither threshold admitted, remembered per Logger and
// level: while the Logger's attributes and the named logger's are as they
// were (and the named logger still of the original class), a record of the
// same level is not admitted either, and nothing would see it made.
struct RejectionSeen {
    Compared<> self{};
    Compared<> self_dict{};
    Borrowed<> named{};  // held by self's dict
    Compared<> named_dict{};
    Proof proof;  // self's attributes and the named logger's
    long level = 0;
};
struct Rejections : RoundRobin<RejectionSeen, 4> {};

bool rejected_before(PyObject* self, PyObject* self_dict, long level) {
    RejectionSeen* known = process_state<Rejections>().find([&](RejectionSeen& r) {
        return r.self.is(self) && r.level == level && r.self_dict.is(self_dict) && r.proof.still();
    });
    if (known == nullptr || Py_TYPE(known->named.get()) != as_type(originals().logger)) {
        return false;
    }
    const Ref named_dict = dict_of(known->named.get());
    return known->named_dict.is(named_dict.get());
}

void remember_rejection(PyObject* self, PyObject* named, long level) {
    const Ref self_dict = dict_of(self);
    const Ref named_dict = dict_of(named);
    if (!self_dict || !named_dict) {
        return;
    }
    RejectionSeen r;
    r.self = Compared<>(self);
    r.self_dict = Compared<>(self_dict.get());
    r.named = Borrowed<>(named);
    r.named_dict = Compared<>(named_dict.get());
    r.proof.add_attributes(self, self_dict.get());
    r.proof.add_attributes(named, named_dict.get());
    r.level = level;
    process_state<Rejections>().replace() = std::move(r);
}

// The level as a C long; false for one out of its range.
bool small_level(PyObject* level, long& out) {
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(level, &overflow);
    if (out == -1 && PyErr_Occurred()) {
        raise_current();
    }
    return overflow == 0;
}

// A record that neither threshold admits is never seen: the ordinary road
// would only make it, with the named logger's own makeRecord. That is the
// original while the named logger's dict hides none of it.
Rejection rejected(const SelfAttrs& self, PyObject* named, PyObject* level) {
    const Ref dict = dict_of(named);
    if (!dict || dict_item(dict.get(), LM_TEXT("name")) == nullptr ||
        has_any(dict.get(), {LM_TEXT("makeRecord")})) {
        return Rejection::ordinary;
    }
    // The callback's attributes are instance entries (self_type_ok), so
    // reading them here and again later is not seen; asking the callback's
    // truth is, unless its class has no say in it. Nothing has run since
    // self's attributes were opened.
    Ref callback = self.fresh(SelfAttr::gui_logger);
    if (callback.get() == Py_None || callback.get() == Py_False) {
        return Rejection::done;
    }
    if (truth_runs_no_code(callback.get())) {
        Ref gui_level = self.fresh(SelfAttr::gui_log_level);
        if (PyLong_CheckExact(gui_level.get()) && !compare(level, gui_level.get(), Py_GE)) {
            return Rejection::done;
        }
    }
    return Rejection::none;
}

// The callback's line, "[%(asctime)s] %(message)s" with "%H:%M:%S".
Ref callback_line(Record& record) {
    if (global_layer().still()) {
        PyObject* message = record.message();
        Builder b;
        b.add("[", 1);
        b.add(clock_text(global_layer(), record.second()));
        b.add("] ", 2);
        b.add(message);
        return b.finish();
    }
    return callback_line_of(record.materialize());
}

// The callback's part of the record, when it is set and its level admits.
// The handlers, and the callback's truth, may have run code: each
// attribute is read as it is now.
void to_callback(PyObject* self, const SelfAttrs& attrs, Record& record, PyObject* level,
                 bool stamped) {
    Ref gui_logger = attrs.now(SelfAttr::gui_logger);
    if (!truthy(gui_logger.get())) {
        return;
    }
    Ref gui_level = attrs.now(SelfAttr::gui_log_level);
    if (!compare(level, gui_level.get(), Py_GE)) {
        return;
    }
    if (!stamped) {
        record.stamp();
    }
    Ref line = callback_line(record);
    call_callback(self, line.get());
}

}  // namespace

bool log(PyObject* self, PyObject* message, const Args* args, PyObject* level, Ref& frame_out) {
    SelfAttrs attrs(self);
    if (!road_open(attrs, message, level, frame_out)) {
        return false;
    }
    // Reading self's attributes runs no code, and neither does comparing
    // two exact ints: a record the file level admits is never one the
    // rejections remember (their proof holds self's attributes).
    Ref named = attrs.fresh(SelfAttr::logger);
    Ref file_level = attrs.fresh(SelfAttr::file_log_level);
    if (!reread<Fact::logger_class>(Py_TYPE(named.get()) == as_type(originals().logger)) ||
        !PyLong_CheckExact(file_level.get())) {
        return false;
    }
    const bool admitted = compare(level, file_level.get(), Py_GE);
    if (!admitted) {
        long level_value = 0;
        const bool memo = small_level(level, level_value);
        PyObject* self_dict = attrs.dict();
        if (memo && self_dict != nullptr && rejected_before(self, self_dict, level_value)) {
            return true;
        }
        const Rejection r = rejected(attrs, named.get(), level);
        if (r == Rejection::done && memo) {
            remember_rejection(self, named.get(), level_value);
        }
        if (r != Rejection::none) {
            return r == Rejection::done;
        }
    }
    // The name is held: making the plan may let go of what it was borrowed
    // from. Nothing runs between the plan and the handlers.
    bool thread_kept = false;
    bool plan_kept = false;
    const Ref name = Ref::maybe(Py_XNewRef(thread_name(thread_kept)));
    if (!name) {
        return false;
    }
    const Shared<KeptPlan> kept = current_plan(named.get(), plan_kept);
    if (!kept) {
        return false;
    }
    // The record is made here on the ordinary road; nothing of it is
    // visible until it is handled or its time formatted.
    Record record(named.get(), frame_out.get(), message, args, level);
    record.set_thread_name(name.get());
    if (admitted) {
        record.stamp();
        // Both found as kept, nothing has run since road_open() found the
        // global layer holding; else letting go of what they replaced may
        // have run code.
        const bool quiet = thread_kept && plan_kept;
        Ref handling = quiet ? named : attrs.now(SelfAttr::logger);
        if (handling.get() == named.get()) {
            call_handlers(record, kept->plan, named.get(), level, quiet);
        } else {
            call_method(handling.get(), LM_TEXT("handle"), {record.materialize()});
        }
    }
    to_callback(self, attrs, record, level, admitted);
    return true;
}

}  // namespace lm::logger::direct_road
