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
#include "structured/timestamp.hpp"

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
    // The interpreter's own __import__, as the module's builtins held it at
    // import: a built-in function of the builtins module, known by its C
    // function (a Python replacement can never have it).
    PyCFunction import_function = nullptr;
    PyObject* import_self = nullptr;  // compared, never followed
};
StructuredOriginals& originals() {
    return process_state<StructuredOriginals>();
}

// The standard levels in get_level_name's table, in its order.
constexpr int kStandardLevels = 6;
PyObject* level_constant(int i) {
    switch (i) {
        case 0: return LM_TEXT("NOTSET");
        case 1: return LM_TEXT("DEBUG");
        case 2: return LM_TEXT("INFO");
        case 3: return LM_TEXT("WARNING");
        case 4: return LM_TEXT("ERROR");
        default: return LM_TEXT("CRITICAL");
    }
}

// What a record needs of the module, json, datetime and logging, kept from
// one record to the next while none of the dicts it was read from changes:
// the module's namespace and its builtins (datetime, get_level_name,
// logging, __import__), the interpreter's table of loaded modules (what
// `import json` finds), json's namespace (dumps, JSONEncoder), logging's
// (the level constants) and time's (time.tzset() rebinds its names, and the
// local zone may have changed with it). When one of them changes, the next
// record does what each record did before (the import and the look-ups) and
// takes this again.
struct RecordWatch {
    Proof dicts;
    bool ready = false;     // dicts is unchanged: the fields below hold
    bool can_watch = true;  // false where changes cannot be seen (stable ABI)
    Ref json;               // what `import json` gave
    bool json_native = false;  // json.dumps and JSONEncoder are those of the first record
    bool clock_native = false;  // the module's datetime is datetime.datetime
    bool levels_native = false;  // get_level_name is the module's own, logging's levels are exact ints
    long level_values[kStandardLevels] = {};
    structured::Timestamps timestamps;
};
RecordWatch& record_watch() {
    return process_state<RecordWatch>();
}

// The namespace of a module of the plain module class, borrowed; null for
// anything else (whose attributes may come from code of its own).
PyObject* plain_module_dict(PyObject* obj) {
    return obj != nullptr && PyModule_CheckExact(obj) ? PyModule_GetDict(obj) : nullptr;
}

// The dict that a namespace's __builtins__ (a dict or a plain module) reads
// its names from, borrowed; null for anything else.
PyObject* builtins_namespace(PyObject* builtins) {
    return builtins != nullptr && PyDict_CheckExact(builtins) ? builtins : plain_module_dict(builtins);
}

bool is_original_import(PyObject* function) {
    const StructuredOriginals& o = originals();
    return function != nullptr && o.import_function != nullptr && PyCFunction_Check(function) &&
           PyCFunction_GetFunction(function) == o.import_function &&
           PyCFunction_GetSelf(function) == o.import_self;
}

// get_level_name's table without building it: the level constants of
// `logging_dict` when each is an exact int that fits a long.
bool read_levels(PyObject* logging_dict, long (&values)[kStandardLevels]) {
    for (int i = 0; i < kStandardLevels; ++i) {
        PyObject* constant = dict_item(logging_dict, level_constant(i));
        if (constant == nullptr || !PyLong_CheckExact(constant)) {
            return false;
        }
        int overflow = 0;
        values[i] = PyLong_AsLongAndOverflow(constant, &overflow);
        if (overflow != 0 || (values[i] == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool json_unchanged(PyObject* json);

// Takes the watch afresh after a record that did its import and look-ups,
// with `json` what that import gave. Nothing is taken unless each read here
// is a plain dict read that no code of the application can answer.
void watch_again(RecordWatch& w, PyObject* json) {
    w.ready = false;
    w.dicts.clear();
    w.timestamps.forget();
    w.json = Ref{};
    if (!w.can_watch) {
        return;
    }
    PyObject* ns = module_namespace();
    if (ns == nullptr) {
        return;
    }
    PyObject* builtins = dict_item(ns, LM_TEXT("__builtins__"));
    PyObject* builtins_dict = builtins_namespace(builtins);
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* json_dict = plain_module_dict(json);
    PyObject* time_dict = plain_module_dict(dict_item(modules, LM_TEXT("time")));
    PyObject* logging_dict = plain_module_dict(dict_item(ns, LM_TEXT("logging")));
    if (builtins_dict == nullptr || !is_original_import(dict_item(builtins_dict, LM_TEXT("__import__"))) ||
        dict_item(modules, LM_TEXT("json")) != json || json_dict == nullptr || time_dict == nullptr ||
        logging_dict == nullptr || dict_item(json_dict, LM_TEXT("dumps")) == nullptr ||
        dict_item(json_dict, LM_TEXT("JSONEncoder")) == nullptr) {
        return;
    }
    w.json = Ref::retain(json);
    w.json_native = json_unchanged(json);
    const StructuredOriginals& o = originals();
    w.clock_native = o.datetime_class && dict_item(ns, LM_TEXT("datetime")) == o.datetime_class.get();
    w.levels_native = o.get_level_name &&
                      dict_item(ns, LM_TEXT("get_level_name")) == o.get_level_name.get() &&
                      read_levels(logging_dict, w.level_values);
    for (PyObject* dict : {ns, builtins_dict, modules, json_dict, time_dict, logging_dict}) {
        w.dicts.add(dict);
    }
    // Where no change can be seen, nothing is ever known to be unchanged.
    w.can_watch = w.dicts.still();
    w.ready = w.can_watch;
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

// The name get_level_name(level) gives, for the module's own function.
Ref standard_level_name(PyObject* level, PyObject* found) {
    if (found != nullptr) {
        return Ref::retain(found);
    }
    Ref shown = format(level);
    return concat({LM_TEXT("Level "), shown.get()});
}

// get_level_name(level) for an exact int when the module's function is its
// own: the same table lookup without building the table.
Ref level_name(PyObject* level) {
    Ref function = module_global(LM_TEXT("get_level_name"));
    if (function.get() == originals().get_level_name.get() && PyLong_CheckExact(level)) {
        Ref logging = module_global(LM_TEXT("logging"));
        bool plain = true;
        PyObject* found = nullptr;
        for (int i = 0; i < kStandardLevels; ++i) {
            PyObject* constant = level_constant(i);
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
            return standard_level_name(level, found);
        }
    }
    return call(function.get(), {level});
}

// level_name(level) with the watch's levels: the same answer.
Ref watched_level_name(const RecordWatch& w, PyObject* level) {
    if (w.levels_native && PyLong_CheckExact(level)) {
        int overflow = 0;
        const long value = PyLong_AsLongAndOverflow(level, &overflow);
        if (value == -1 && PyErr_Occurred()) {
            raise_current();
        }
        PyObject* found = nullptr;
        if (overflow == 0) {
            for (int i = kStandardLevels - 1; i >= 0 && found == nullptr; --i) {
                if (w.level_values[i] == value) {
                    found = level_constant(i);
                }
            }
        }
        return standard_level_name(level, found);
    }
    return level_name(level);
}

// json.dumps as it was at the first record, with its encoder class unchanged.
bool json_unchanged(PyObject* json) {
    StructuredOriginals& s = originals();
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

// The message of a record, by json_text where json is unchanged and
// json.dumps otherwise.
Ref dumps_text(PyObject* json, bool json_native, PyObject* log_data) {
    if (json_native) {
        if (Ref message = structured::json_text(log_data)) {
            return message;
        }
    }
    Ref dumps = getattr(json, LM_TEXT("dumps"));
    Ref separators = make_tuple({LM_TEXT(","), LM_TEXT(":")});
    return call(dumps.get(), {log_data},
                {{LM_TEXT("ensure_ascii"), Py_False}, {LM_TEXT("separators"), separators.get()}});
}

void hand_to_log(PyObject* self, PyObject* message, PyObject* level) {
    if (!logger::log_if_own(self, message, level)) {
        call_method(self, LM_TEXT("log"), {message, level});
    }
}

// The caller's fields of a record: a dict a shorthand built, or the keywords
// that log_structured's call gave, made into a dict only where one is needed.
struct Context {
    PyObject* dict = nullptr;
    const Args* call = nullptr;

    PyObject* as_dict() const { return call != nullptr ? call->varkw_or_null() : dict; }
    structured::Fields fields() const {
        Args::Keywords given{};
        if (call != nullptr && call->extra_keywords(given)) {
            return {nullptr, given.names, given.values, given.count};
        }
        return {as_dict()};
    }
};

// log_structured's body, with the context (which may be empty): import json,
// log_data = {"timestamp": datetime.now().isoformat(), "event": event,
// "level": get_level_name(level)}, log_data.update(context), then
// self.log(json.dumps(log_data, ...), level). While the watch holds, the
// import and the look-ups are known to give what they gave before and run
// no code, so they are skipped, and the time is read natively.
void structured_record(PyObject* self, PyObject* event, PyObject* level, const Context& context) {
    RecordWatch& w = record_watch();
    const bool watched = w.ready && w.dicts.still();
    Ref json;
    if (watched) {
        json = w.json;
    } else {
        json = import_module("json");
    }

    Ref timestamp;
    char clock_text[structured::Timestamps::kMaxLength];
    int clock_length = 0;
    if (watched && w.clock_native) {
        clock_length = w.timestamps.now(clock_text);
    }
    if (clock_length == 0) {
        Ref datetime = module_global(LM_TEXT("datetime"));
        timestamp = datetime.get() == originals().datetime_class.get()
                        ? now_text(datetime.get())
                        : call_method(call_method(datetime.get(), LM_TEXT("now")).get(),
                                      LM_TEXT("isoformat"));
    }
    Ref name = watched ? watched_level_name(w, level) : level_name(level);

    Ref message;
    if (watched && w.json_native && clock_length != 0) {
        message = structured::record_json_text(clock_text, clock_length, event, name.get(), context.fields());
    }
    if (!message) {
        if (!timestamp) {
            timestamp = Ref::steal(PyUnicode_FromStringAndSize(clock_text, clock_length));
        }
        Ref log_data = Ref::steal(PyDict_New());
        check(PyDict_SetItem(log_data.get(), LM_TEXT("timestamp"), timestamp.get()));
        check(PyDict_SetItem(log_data.get(), LM_TEXT("event"), event));
        check(PyDict_SetItem(log_data.get(), LM_TEXT("level"), name.get()));
        if (PyObject* given = context.as_dict()) {
            check(PyDict_Update(log_data.get(), given));
        }
        const bool json_native = watched ? w.json_native : json_unchanged(json.get());
        message = dumps_text(json.get(), json_native, log_data.get());
    }
    if (!watched) {
        watch_again(w, json.get());
    }
    hand_to_log(self, message.get(), level);
}

// log_structured(self, event, level=logging.INFO, **context)
Ref log_structured(Args& args) {
    structured_record(args.self(), args[LogStructuredParams::event], args[LogStructuredParams::level],
                      Context{nullptr, &args});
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
        structured_record(args.self(), LM_TEXT("performance"), level.get(), Context{keywords.get()});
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
        structured_record(args.self(), LM_TEXT("error"), level.get(), Context{keywords.get()});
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

namespace {

// The built-in __import__ that the module's builtins hold now, while the
// module is being imported; none when it is not a built-in function of the
// builtins module itself.
void remember_import_function(PyObject* ns) {
    PyObject* builtins = dict_item(ns, LM_TEXT("__builtins__"));
    PyObject* builtins_dict = builtins_namespace(builtins);
    if (builtins_dict == nullptr) {
        return;
    }
    PyObject* function = dict_item(builtins_dict, LM_TEXT("__import__"));
    if (function == nullptr || !PyCFunction_Check(function)) {
        return;
    }
    PyObject* owner = PyCFunction_GetSelf(function);
    if (owner == nullptr || !PyModule_Check(owner) || PyModule_GetDict(owner) != builtins_dict) {
        PyErr_Clear();
        return;
    }
    originals().import_function = PyCFunction_GetFunction(function);
    originals().import_self = owner;
}

}  // namespace

void define_structured(PyObject* ns) {
    require_datetime_api();
    StructuredOriginals& o = originals();
    if (PyObject* function = PyDict_GetItemString(ns, "get_level_name")) {
        o.get_level_name = Ref::retain(function);
    }
    if (PyObject* datetime = PyDict_GetItemString(ns, "datetime");
        datetime != nullptr && datetime == datetime_class()) {
        o.datetime_class = Ref::retain(datetime);
    }
    remember_import_function(ns);
    Ref base = module_global(LM_TEXT("Logger"));
    Ref cls = build_class("StructuredLogger", {base.get()}, "JSON 형태의 구조화된 로깅을 지원하는 로거",
                          kMethods);
    check(PyDict_SetItemString(ns, "StructuredLogger", cls.get()));
}

}  // namespace lm
