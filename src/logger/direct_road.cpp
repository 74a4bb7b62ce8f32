// Logger.log's direct road (see direct_road.hpp).
//
// Validity is kept in three layers, each checked on every record by
// comparing version tags, and rebuilt only when a tag moved:
//
//   GlobalLayer      the module namespace, logging, time, os, os.path,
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
#include "logger/direct_road.hpp"

#include "core/flow.hpp"
#include "core/recursion.hpp"
#include "logger/direct_road/internal.hpp"

namespace lm::logger::direct_road {

// ---- entry ------------------------------------------------------------------------------

void capture_originals(PyObject* ns) {
    Originals& o = originals();
    // Once per process: the interned names are kept.
    auto item = [&](PyObject* owner, const char* name) { return getattr(owner, intern_literal(name)); };
    // What the module body has bound by now.
    auto bound = [&](PyObject* name) {
        PyObject* value = dict_item(ns, name);
        if (value == nullptr) {
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
            raise_current();
        }
        return Ref::retain(value);
    };
    o.logging = bound(LM_TEXT("logging"));
    o.time = bound(LM_TEXT("time"));
    o.os = bound(LM_TEXT("os"));
    o.threading = bound(LM_TEXT("threading"));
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
    o.file_handler = bound(LM_TEXT("WindowsSafeRotatingFileHandler"));
    o.time_time = item(o.time.get(), "time");
    o.time_ns = item(o.time.get(), "time_ns");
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
        // Which clock LogRecord.__init__ reads: the names its code uses.
        Ref init = item(o.log_record.get(), "__init__");
        Ref code = item(init.get(), "__code__");
        Ref used = item(code.get(), "co_names");
        o.clock_ns = check(PySequence_Contains(used.get(), LM_TEXT("time_ns"))) == 1;
    }
    {
        Ref lock = call_method(o.threading.get(), LM_TEXT("RLock"));
        o.rlock = Py_TYPE(lock.get());  // a built-in type, alive for the process
    }
    if (PyObject* method = type_lookup(as_type(o.file_handler), LM_TEXT("_should_rollover"))) {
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
        o.linesep = item(o.os.get(), "linesep");
        if (!PyUnicode_CheckExact(o.linesep.get())) {
            o.linesep.reset();
        }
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
    if (!PyLong_CheckExact(level) || !PyUnicode_CheckExact(message)) {
        return false;
    }
    if (!text_ready(message)) {
        raise_current();
    }
    if (instrumented(PyThreadState_Get())) {
        return false;
    }
    if (!global_layer_ok()) {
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
    if (!global_layer_still() || !self_type_ok(Py_TYPE(self))) {
        return false;
    }
    Ref named = self_attr(self, LM_TEXT("logger"));
    if (Py_TYPE(named.get()) != as_type(originals().logger)) {
        return false;
    }
    Ref file_level = self_attr(self, LM_TEXT("file_log_level"));
    if (!PyLong_CheckExact(file_level.get())) {
        return false;
    }
    // A record that neither threshold admits is never seen: the ordinary
    // road would only make it, with the named logger's own makeRecord.
    // That is the original while the named logger's dict hides none of it.
    const bool admitted = compare(level, file_level.get(), Py_GE);
    if (!admitted) {
        const Ref dict = dict_of(named.get());
        if (!dict || dict_item(dict.get(), LM_TEXT("name")) == nullptr ||
            has_any(dict.get(), {LM_TEXT("makeRecord")})) {
            return false;
        }
        // The callback's attributes are instance entries (self_type_ok), so
        // reading them here and again below is not seen; asking the
        // callback's truth is, unless its class has no say in it.
        Ref callback = self_attr(self, LM_TEXT("gui_logger"));
        if (callback.get() == Py_None || callback.get() == Py_False) {
            return true;
        }
        if (truth_runs_no_code(callback.get())) {
            Ref gui_level = self_attr(self, LM_TEXT("gui_log_level"));
            if (PyLong_CheckExact(gui_level.get()) && !compare(level, gui_level.get(), Py_GE)) {
                return true;
            }
        }
    }
    PyObject* name = thread_name();
    if (name == nullptr) {
        return false;
    }
    Plan plan;
    if (!current_plan(named.get(), plan)) {
        return false;
    }

    // The record is made here on the ordinary road; nothing of it is
    // visible until it is handled or its time formatted.
    Record record(named.get(), frame_out.get(), message, level);
    record.set_thread_name(name);
    bool stamped = false;
    if (admitted) {
        record.stamp();
        stamped = true;
        Ref handling = self_attr(self, LM_TEXT("logger"));
        if (handling.get() == named.get()) {
            call_handlers(record, plan, level);
        } else {
            call_method(handling.get(), LM_TEXT("handle"), {record.materialize()});
        }
    }

    Ref gui_logger = getattr(self, LM_TEXT("gui_logger"));
    if (truthy(gui_logger.get())) {
        Ref gui_level = getattr(self, LM_TEXT("gui_log_level"));
        if (compare(level, gui_level.get(), Py_GE)) {
            if (!stamped) {
                record.stamp();
            }
            Ref line;
            if (global_layer_still()) {
                Builder b;
                b.add("[", 1);
                b.add(clock_text(global_layer(), record.second()));
                b.add("] ", 2);
                b.add(message);
                line = b.finish();
            } else {
                Ref formatter_class = getattr(module_global(LM_TEXT("logging")).get(), LM_TEXT("Formatter"));
                Ref formatter = call(formatter_class.get(), {},
                                     {{LM_TEXT("fmt"), LM_TEXT("[%(asctime)s] %(message)s")},
                                      {LM_TEXT("datefmt"), LM_TEXT("%H:%M:%S")}});
                line = call_method(formatter.get(), LM_TEXT("format"), {record.materialize()});
            }
            except_exception(
                [&] {
                    Ref callback = getattr(self, LM_TEXT("gui_logger"));
                    call(callback.get(), {line.get()});
                },
                Reraise::recursion);
        }
    }
    return true;
}

}  // namespace lm::logger::direct_road
