// Logger.log, the single road of every record, and the six level methods.
//
// log() takes the record's location from the Python frames of the thread:
// logging.currentframe() (called from here, so it answers the innermost
// Python frame, the code that called into the module) and one frame
// further out. The record is made by the named logger's own makeRecord and
// handed to its handle() when the level reaches file_log_level; separately,
// the callback gets a short line when the level reaches gui_log_level.
#include "logger/formats.hpp"

#include <optional>

#include "core/class_verdicts.hpp"
#include "core/flow.hpp"
#include "core/interpreter.hpp"
#include "core/percent.hpp"
#include "core/recursion.hpp"
#include "core/state.hpp"
#include "logger/direct_road.hpp"
#include "logger/logger.hpp"

namespace lm::logger {

namespace {

LM_PARAMS(LogParams, self, message, level, exc_info);
LM_PARAMS(LevelParams, self, message);

}  // namespace

Ref callback_line_of(PyObject* record) {
    Ref formatter_class = getattr(module_global(LM_TEXT("logging")).get(), LM_TEXT("Formatter"));
    Ref formatter = call(formatter_class.get(), {},
                         {{LM_TEXT("fmt"), LM_TEXT(kCallbackFormat)},
                          {LM_TEXT("datefmt"), LM_TEXT(kCallbackDateFormat)}});
    return call_method(formatter.get(), LM_TEXT("format"), {record});
}

void call_callback(PyObject* self, PyObject* line) {
    except_exception(
        [&] {
            Ref callback = getattr(self, LM_TEXT("gui_logger"));
            call(callback.get(), {line});
        },
        Reraise::recursion);
}

namespace {

// `frame`, when given, is logging.currentframe()'s answer, already taken
// (with its audit event) by the direct road, which then does not apply.
Ref log_record(PyObject* self, PyObject* given, PyObject* level, PyObject* exc_info,
               Ref frame = Ref()) {
    Ref message = Ref::retain(given);
    if (truthy(exc_info)) {
        Ref trace = call_method(module_global(LM_TEXT("traceback")).get(), LM_TEXT("format_exc"));
        message = concat({format(message.get()).get(), LM_TEXT("\n"), format(trace.get()).get()});
    }

    if (!frame && direct_road::log(self, message.get(), nullptr, level, frame)) {
        return none();
    }
    if (!frame) {
        frame = call_method(module_global(LM_TEXT("logging")).get(), LM_TEXT("currentframe"));
    }
    Ref caller = getattr(frame.get(), LM_TEXT("f_back"));
    if (caller.get() == Py_None) {
        // Code at the top level of a script or at the prompt has no outer
        // frame: the record then names the innermost frame itself.
        caller = frame;
    }

    Ref named = getattr(self, LM_TEXT("logger"));
    Ref name = getattr(named.get(), LM_TEXT("name"));
    Ref filename = getattr(getattr(caller.get(), LM_TEXT("f_code")).get(), LM_TEXT("co_filename"));
    Ref lineno = getattr(caller.get(), LM_TEXT("f_lineno"));
    if (lineno.get() == Py_None) {
        // The frame is at an instruction without a line number (the exit
        // code of a `with` block, interrupted by a signal handler that
        // logs): the record gives line 0, logging's number for "unknown".
        lineno = integer(0);
    }
    Ref funcname = getattr(getattr(caller.get(), LM_TEXT("f_code")).get(), LM_TEXT("co_name"));
    Ref record = call_method(named.get(), LM_TEXT("makeRecord"),
                             {name.get(), level, filename.get(), lineno.get(), message.get(),
                              Py_None, Py_None, funcname.get()});

    if (compare(level, getattr(self, LM_TEXT("file_log_level")).get(), Py_GE)) {
        call_method(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("handle"), {record.get()});
    }

    if (truthy(getattr(self, LM_TEXT("gui_logger")).get()) &&
        compare(level, getattr(self, LM_TEXT("gui_log_level")).get(), Py_GE)) {
        Ref line = callback_line_of(record.get());
        call_callback(self, line.get());
    }
    return none();
}

// log(logging.INFO, "text"), in logging's order, would otherwise fail at the
// level test with "'>=' not supported between instances of 'str' and
// 'int'". An int message with a str level is told apart: such a call could
// never pass that test against a level number, so no working call is refused.
Ref log(Args& args) {
    PyObject* message = args[LogParams::message];
    PyObject* level = args[LogParams::level];
    if (PyLong_Check(message) && PyUnicode_Check(level)) {
        raise(PyExc_TypeError,
              "log() takes the message first: log(message, level=logging.INFO), "
              "not logging's log(level, message)");
    }
    return log_record(args.self(), message, level, args[LogParams::exc_info]);
}

// Whether a class's log is Logger.log itself, remembered per class while
// it is unchanged.
struct OwnLogs : ClassVerdicts<4> {};

bool class_log_is_own(PyTypeObject* type) {
    return process_state<OwnLogs>().verdict(
        type,
        [](PyTypeObject* t) {
            return type_getattro(t) == PyObject_GenericGetAttr &&
                   made_from(type_lookup(t, LM_TEXT("log")), kLog);
        },
        Unseen::decide);
}

// logging.<name>, the level a level method logs at: the entry of logging's
// dict, remembered while the module namespace and logging's dict are
// unchanged (logging is then the same plain module, and getattr would find
// that entry).
struct LevelSeen {
    PyObject* name = nullptr;  // interned, kept for the process
    Proof proof;  // the module namespace and logging's dict
    Ref logging, level;
};
struct Levels : RoundRobin<LevelSeen, 8> {};

Ref level_named(PyObject* name) {
    PyObject* ns = module_namespace();
    Levels& levels = process_state<Levels>();
    if (ns != nullptr) {
        if (const LevelSeen* known = levels.find([&](LevelSeen& l) {
                return l.name == name && l.proof.still();
            })) {
            return known->level;
        }
    }
    Ref logging = module_global(LM_TEXT("logging"));
    Ref level = getattr(logging.get(), name);
    if (ns != nullptr && PyModule_CheckExact(logging.get())) {
        PyObject* logging_dict = PyModule_GetDict(logging.get());
        PyObject* bound = dict_item(ns, LM_TEXT("logging"));
        PyObject* entry = bound == logging.get() ? dict_item(logging_dict, name) : nullptr;
        if (entry == level.get()) {
            LevelSeen& l = levels.replace();
            l.name = name;
            l.proof.clear();
            l.proof.add(ns);
            l.proof.add(logging_dict);
            l.logging = logging;
            l.level = level;
        }
    }
    return level;
}

// Instance dicts found without an entry "log", each remembered with its
// Logger while the dict is unchanged (a store through the Logger's
// attributes counts as a change: Proof::add_attributes). Where such a
// proof is never still (stores cannot be seen on this interpreter),
// nothing is remembered.
struct NoLogSeen {
    Compared<> self{};
    Compared<> dict{};  // held by the proof
    Proof proof;  // self's attributes
};
struct NoLogs : RoundRobin<NoLogSeen, 4> {
    bool unseen = false;
};

bool no_instance_log(PyObject* self, PyObject* dict) {
    NoLogs& seen = process_state<NoLogs>();
    if (seen.find([&](NoLogSeen& e) { return e.self.is(self) && e.dict.is(dict) && e.proof.still(); })) {
        return true;
    }
    NoLogSeen* slot = nullptr;
    if (!seen.unseen) {
        // What the oldest entry held is let go before the dict is read:
        // letting go may run code that stores into it.
        slot = &seen.replace();
        const Proof released = std::move(slot->proof);
        *slot = NoLogSeen{};
    }
    if (dict_item(dict, LM_TEXT("log")) != nullptr) {
        return false;
    }
    if (slot != nullptr) {
        slot->proof.add_attributes(self, dict);
        slot->self = Compared<>(self);
        slot->dict = Compared<>(dict);
        seen.unseen = !slot->proof.still();
    }
    return true;
}

// Whether self.log is Logger.log itself: the class's attribute is this
// file's function and no instance attribute hides it, so calling the body
// here is what the attribute call would do.
bool own_log(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (!class_log_is_own(type)) {
        return false;
    }
    if (!has_instance_dict(type)) {
        return true;
    }
    Ref dict = Ref::steal(instance_dict(self));
    return no_instance_log(self, dict.get());
}

// debug() .. exception(): `%` formatting with the extra arguments only, then
// self.log(message, level=<level>, exc_info=<...>).
// The keyword names of the call to a class's own log: one tuple for every call.
struct LogKeywords {
    Ref names = make_tuple({LM_TEXT("level"), LM_TEXT("exc_info")});
};
PyObject* log_keywords() {
    return process_state<LogKeywords>().names.get();
}

// The `%` comes first, unless it is harmless (core/percent.hpp): then
// nothing can tell when it is done, and it is left to the direct road,
// which makes the message only where something sees it (never for a record
// it knows nothing would see, the Logger's rejected records).
Ref emit_at(Args& args, PyObject* level_name, bool always_exc_info) {
    PyObject* self = args.self();
    Ref message = Ref::retain(args[LevelParams::message]);
    const PercentArgs extra = args.extra_positional();
    std::optional<PercentCall> percent;
    if (!extra.empty()) {
        percent.emplace(message.get(), extra);
        if (!percent->harmless()) {
            message = percent_format(message.get(), args.varargs_or_null());
            percent->remember();
            percent.reset();
        }
    }
    Ref level = level_named(level_name);
    PyObject* exc_info = Py_True;
    if (!always_exc_info) {
        exc_info = Py_False;
        if (PyObject* kwargs = args.varkw_or_null()) {
            if (PyObject* given = dict_item(kwargs, LM_TEXT("exc_info"))) {
                exc_info = given;
            }
        }
    }
    // kwargs stays alive for the call (the Args owns it), so the borrowed
    // exc_info does too.
    if (own_log(self)) {
        Ref frame;
        if (percent) {
            // exc_info False or None: log_record would append nothing.
            if ((exc_info == Py_False || exc_info == Py_None) &&
                direct_road::log(self, message.get(), &args, level.get(), frame)) {
                return none();
            }
            message = percent_format(message.get(), args.varargs_or_null());
        }
        return log_record(self, message.get(), level.get(), exc_info, std::move(frame));
    }
    if (percent) {
        message = percent_format(message.get(), args.varargs_or_null());
    }
    PyObject* stack[] = {self, message.get(), level.get(), exc_info};
    Ref::steal(PyObject_VectorcallMethod(LM_TEXT("log"), stack, 2, log_keywords()));
    return none();
}

Ref debug(Args& args) { return emit_at(args, LM_TEXT("DEBUG"), false); }
Ref info(Args& args) { return emit_at(args, LM_TEXT("INFO"), false); }
Ref warning(Args& args) { return emit_at(args, LM_TEXT("WARNING"), false); }
Ref error(Args& args) { return emit_at(args, LM_TEXT("ERROR"), false); }
Ref critical(Args& args) { return emit_at(args, LM_TEXT("CRITICAL"), false); }
Ref exception(Args& args) { return emit_at(args, LM_TEXT("ERROR"), true); }


}  // namespace

bool log_if_own(PyObject* self, PyObject* message, PyObject* level) {
    if (!own_log(self)) {
        return false;
    }
    log_record(self, message, level, Py_False);
    return true;
}

const FunctionSpec kLog{"log", "로그 메시지 기록", LogParams::names, nullptr, nullptr, log};
const FunctionSpec kDebug{"debug", "DEBUG 레벨 로그", LevelParams::names, "args", "kwargs", debug};
const FunctionSpec kInfo{"info", "INFO 레벨 로그", LevelParams::names, "args", "kwargs", info};
const FunctionSpec kWarning{"warning", "WARNING 레벨 로그", LevelParams::names, "args", "kwargs", warning};
const FunctionSpec kError{"error", "ERROR 레벨 로그", LevelParams::names, "args", "kwargs", error};
const FunctionSpec kCritical{"critical", "CRITICAL 레벨 로그", LevelParams::names, "args", "kwargs",
                             critical};
const FunctionSpec kException{"exception", "ERROR 레벨로 예외 정보와 함께 로그", LevelParams::names,
                              "args", "kwargs", exception};

}  // namespace lm::logger
