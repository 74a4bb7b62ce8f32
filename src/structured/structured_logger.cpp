// StructuredLogger: a Logger whose messages are compact JSON objects.
//
// Every record is built here and handed to self.log(message, level) (run
// without the attribute call when it is Logger.log itself); its JSON text is
// made natively for the common value types, by json.dumps for anything
// else. Nothing here pushes a Python frame, so the location that log() finds is the application's, exactly as
// for a level-method call made at the same place.
#include "core/state.hpp"
#include "structured/structured_logger.hpp"

#include "core/class_builder.hpp"
#include "core/flow.hpp"
#include "core/function.hpp"
#include "core/interpreter.hpp"
#include "core/py.hpp"
#include "logger/logger.hpp"
#include "structured/json_text.hpp"

namespace lm {

namespace {

LM_PARAMS(InitParams, self);
LM_PARAMS(LogStructuredParams, self, event, level);
LM_PARAMS(LogPerformanceParams, self, operation, duration);
LM_PARAMS(LogErrorParams, self, error);

// __init__(self, *args, **kwargs): super().__init__(*args, **kwargs)
Ref init(Args& args) {
    Ref parent = super_of(args);
    Ref parent_init = getattr(parent.get(), LM_TEXT("__init__"));
    Ref kwargs;
    if (args.varkw_or_null() != nullptr) {
        kwargs = Ref::steal(PyDict_Copy(args.varkw_or_null()));
    }
    call_tuple(parent_init.get(), args.varargs(), kwargs.get());
    return none();
}

// What log_structured finds at import and first use, to tell that the
// functions it would call are still those.
struct StructuredOriginals {
    Ref get_level_name;  // the module's own, as defined
    Ref datetime_class;  // datetime.datetime
    Ref json, dumps, encoder_class;
};
StructuredOriginals& seen() {
    return process_state<StructuredOriginals>();
}

// datetime.now().isoformat() for the class datetime.datetime itself.
Ref now_text(PyObject* datetime) {
    Ref now = call_method(datetime, LM_TEXT("now"));
    DateTimeFields f;
    if (!naive_datetime_fields(now.get(), f)) {
        return call_method(now.get(), LM_TEXT("isoformat"));
    }
    char text[40];
    const int n =
        f.microsecond != 0
            ? PyOS_snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06d", f.year, f.month,
                            f.day, f.hour, f.minute, f.second, f.microsecond)
            : PyOS_snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month,
                            f.day, f.hour, f.minute, f.second);
    return Ref::steal(PyUnicode_FromStringAndSize(text, n));
}

// get_level_name(level) for an exact int when the module's function is its
// own: the same table lookup without building the table.
Ref level_name(PyObject* level) {
    Ref function = module_global(LM_TEXT("get_level_name"));
    if (function.get() == seen().get_level_name.get() && PyLong_CheckExact(level)) {
        Ref logging = module_global(LM_TEXT("logging"));
        bool plain = true;
        PyObject* found = nullptr;
        for (PyObject* constant : {LM_TEXT("NOTSET"), LM_TEXT("DEBUG"), LM_TEXT("INFO"), LM_TEXT("WARNING"),
                                   LM_TEXT("ERROR"), LM_TEXT("CRITICAL")}) {
            Ref key = getattr(logging.get(), constant);
            if (!PyLong_CheckExact(key.get())) {
                plain = false;
                break;
            }
            // The table's last entry for an equal key wins, as a dict keeps it.
            if (compare(key.get(), level, Py_EQ)) {
                found = constant;
            }
        }
        if (plain) {
            if (found != nullptr) {
                return Ref::retain(found);
            }
            Ref shown = format(level);
            return concat({LM_TEXT("Level "), shown.get()});
        }
    }
    return call(function.get(), {level});
}

// json.dumps as it was at the first record, with its encoder class unchanged.
bool json_unchanged(PyObject* json) {
    StructuredOriginals& s = seen();
    if (!s.json) {
        s.json = Ref::retain(json);
        s.dumps = getattr(json, LM_TEXT("dumps"));
        s.encoder_class = getattr(json, LM_TEXT("JSONEncoder"));
    }
    Ref dumps = getattr(json, LM_TEXT("dumps"));
    Ref encoder_class = getattr(json, LM_TEXT("JSONEncoder"));
    return json == s.json.get() && dumps.get() == s.dumps.get() &&
           encoder_class.get() == s.encoder_class.get();
}

// log_structured's body, with the context as a dict (or null).
void structured_record(PyObject* self, PyObject* event, PyObject* level, PyObject* context) {
    Ref json = import_module("json");

    Ref datetime = module_global(LM_TEXT("datetime"));
    Ref timestamp = datetime.get() == seen().datetime_class.get()
                        ? now_text(datetime.get())
                        : call_method(call_method(datetime.get(), LM_TEXT("now")).get(),
                                      LM_TEXT("isoformat"));
    Ref name = level_name(level);

    Ref log_data = Ref::steal(PyDict_New());
    check(PyDict_SetItem(log_data.get(), LM_TEXT("timestamp"), timestamp.get()));
    check(PyDict_SetItem(log_data.get(), LM_TEXT("event"), event));
    check(PyDict_SetItem(log_data.get(), LM_TEXT("level"), name.get()));
    if (context != nullptr) {
        check(PyDict_Update(log_data.get(), context));
    }

    Ref message;
    if (json_unchanged(json.get())) {
        message = structured::json_text(log_data.get());
    }
    if (!message) {
        Ref dumps = getattr(json.get(), LM_TEXT("dumps"));
        Ref separators = make_tuple({LM_TEXT(","), LM_TEXT(":")});
        message = call(dumps.get(), {log_data.get()},
                           {{LM_TEXT("ensure_ascii"), Py_False},
                            {LM_TEXT("separators"), separators.get()}});
    }
    if (!logger::log_if_own(self, message.get(), level)) {
        call_method(self, LM_TEXT("log"), {message.get(), level});
    }
}

// log_structured(self, event, level=logging.INFO, **context)
Ref log_structured(Args& args) {
    structured_record(args.self(), args[LogStructuredParams::event], args[LogStructuredParams::level], args.varkw_or_null());
    return none();
}

// Whether self.log_structured is the class's own, so that the shorthands
// may run its body with the keywords they built.
bool own_log_structured(PyObject* self, PyObject* keywords);

// Merges context into the keywords a shorthand method built; a key given
// twice fails as a call with two equal keywords does.
void merge_context(PyObject* keywords, PyObject* context) {
    if (context == nullptr) {
        return;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(context, &pos, &key, &value)) {
        if (check(PyDict_Contains(keywords, key))) {
            raise_multiple_values("function", key);
        }
        check(PyDict_SetItem(keywords, key, value));
    }
}

Ref logging_level(PyObject* constant) {
    Ref logging = module_global(LM_TEXT("logging"));
    return getattr(logging.get(), constant);
}

// log_performance(self, operation, duration, **context)
Ref log_performance(Args& args) {
    Ref method = getattr(args.self(), LM_TEXT("log_structured"));
    Ref keywords = Ref::steal(PyDict_New());
    Ref level = logging_level(LM_TEXT("INFO"));
    check(PyDict_SetItem(keywords.get(), LM_TEXT("level"), level.get()));
    check(PyDict_SetItem(keywords.get(), LM_TEXT("operation"), args[LogPerformanceParams::operation]));
    // round(duration * 1000, 2): an int for an int duration, a float otherwise.
    Ref thousand = integer(1000);
    Ref scaled = Ref::steal(PyNumber_Multiply(args[LogPerformanceParams::duration], thousand.get()));
    Ref round = module_global(LM_TEXT("round"));
    Ref digits = integer(2);
    Ref duration_ms = call(round.get(), {scaled.get(), digits.get()});
    check(PyDict_SetItem(keywords.get(), LM_TEXT("duration_ms"), duration_ms.get()));
    merge_context(keywords.get(), args.varkw_or_null());
    if (own_log_structured(args.self(), keywords.get())) {
        check(PyDict_DelItem(keywords.get(), LM_TEXT("level")));
        structured_record(args.self(), LM_TEXT("performance"), level.get(), keywords.get());
        return none();
    }
    call_dict(method.get(), {LM_TEXT("performance")}, nullptr, keywords.get());
    return none();
}

// log_error_with_context(self, error, **context)
Ref log_error_with_context(Args& args) {
    PyObject* error = args[LogErrorParams::error];
    Ref method = getattr(args.self(), LM_TEXT("log_structured"));
    Ref keywords = Ref::steal(PyDict_New());
    Ref level = logging_level(LM_TEXT("ERROR"));
    check(PyDict_SetItem(keywords.get(), LM_TEXT("level"), level.get()));
    Ref error_type = getattr(reinterpret_cast<PyObject*>(Py_TYPE(error)), LM_TEXT("__name__"));
    check(PyDict_SetItem(keywords.get(), LM_TEXT("error_type"), error_type.get()));
    Ref error_message = str(error);
    check(PyDict_SetItem(keywords.get(), LM_TEXT("error_message"), error_message.get()));
    merge_context(keywords.get(), args.varkw_or_null());
    if (own_log_structured(args.self(), keywords.get())) {
        check(PyDict_DelItem(keywords.get(), LM_TEXT("level")));
        structured_record(args.self(), LM_TEXT("error"), level.get(), keywords.get());
        return none();
    }
    call_dict(method.get(), {LM_TEXT("error")}, nullptr, keywords.get());
    return none();
}


const FunctionSpec kInit{"__init__", nullptr, InitParams::names, "args", "kwargs", init};
const FunctionSpec kLogStructured{"log_structured", "구조화된 로그 기록", LogStructuredParams::names,
                                  nullptr, "context", log_structured};
const FunctionSpec kLogPerformance{"log_performance", "성능 로그 기록", LogPerformanceParams::names,
                                   nullptr, "context", log_performance};
const FunctionSpec kLogError{"log_error_with_context", "에러와 컨텍스트를 함께 로그",
                             LogErrorParams::names, nullptr, "context", log_error_with_context};

// (logging.INFO,), read when the class is created.
Ref log_structured_defaults() {
    Ref info = logging_level(LM_TEXT("INFO"));
    return make_tuple({info.get()});
}

bool own_log_structured(PyObject* self, PyObject* keywords) {
    PyTypeObject* type = Py_TYPE(self);
    if (type_getattro(type) != PyObject_GenericGetAttr ||
        !made_from(type_lookup(type, LM_TEXT("log_structured")), kLogStructured) ||
        check(PyDict_Contains(keywords, LM_TEXT("event"))) ||
        check(PyDict_Contains(keywords, LM_TEXT("self")))) {
        return false;  // the call binds its arguments and says what is wrong
    }
    if (!has_instance_dict(type)) {
        return true;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(self, nullptr));
    return !check(PyDict_Contains(dict.get(), LM_TEXT("log_structured")));
}

const MethodDef kMethods[] = {
    {&kInit, nullptr, true},
    {&kLogStructured, log_structured_defaults},
    {&kLogPerformance},
    {&kLogError},
};

}  // namespace

// Takes the datetime C API for this file. An interpreter whose datetime has
// none: an isolated one on 3.12, which gets the pure-Python fallback.
void require_datetime_api() {
    if (take_datetime_api()) {
        return;
    }
    Ref missing = take_raised_exception();
    PyErr_SetString(PyExc_ImportError,
                    "loggerModule needs the datetime C API, which this interpreter does not have.");
    chain_exceptions(std::move(missing));
    raise_current();
}

void define_structured(PyObject* ns) {
    require_datetime_api();
    if (PyObject* function = PyDict_GetItemString(ns, "get_level_name")) {
        seen().get_level_name = Ref::retain(function);
    }
    if (PyObject* datetime = PyDict_GetItemString(ns, "datetime");
        datetime != nullptr && datetime == datetime_class()) {
        seen().datetime_class = Ref::retain(datetime);
    }
    Ref base = module_global(LM_TEXT("Logger"));
    Ref cls = build_class("StructuredLogger", {base.get()}, "JSON 형태의 구조화된 로깅을 지원하는 로거",
                          kMethods);
    check(PyDict_SetItemString(ns, "StructuredLogger", cls.get()));
}

}  // namespace lm
