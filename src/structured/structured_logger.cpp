// StructuredLogger: a Logger whose messages are compact JSON objects.
//
// Every record is built here and handed to self.log(message, level), so it
// takes the ordinary road of a Logger record. Nothing here pushes a Python
// frame, so the location that log() finds is the application's, exactly as
// for a level-method call made at the same place.
#include "structured/structured_logger.hpp"

#include "core/class_builder.hpp"
#include "core/function.hpp"
#include "core/py.hpp"

namespace lm {

namespace {

// __init__(self, *args, **kwargs): super().__init__(*args, **kwargs)
Ref init(Call& call) {
    Ref parent = super_of(call);
    Ref parent_init = getattr(parent.get(), names().__init__);
    Ref kwargs;
    if (call.kwargs_or_null() != nullptr) {
        kwargs = Ref::steal(PyDict_Copy(call.kwargs_or_null()));
    }
    call_tuple(parent_init.get(), call.args(), kwargs.get());
    return none();
}

// log_structured(self, event, level=logging.INFO, **context)
Ref log_structured(Call& call) {
    PyObject* self = call.self();
    PyObject* event = call[1];
    PyObject* level = call[2];
    Ref json = import_module("json");

    Ref datetime = global(LM_TEXT("datetime"));
    Ref now = call_method(datetime.get(), LM_TEXT("now"));
    Ref timestamp = call_method(now.get(), LM_TEXT("isoformat"));
    Ref get_level_name = global(names().get_level_name);
    Ref level_name = lm::call(get_level_name.get(), {level});

    Ref log_data = Ref::steal(PyDict_New());
    check(PyDict_SetItem(log_data.get(), LM_TEXT("timestamp"), timestamp.get()));
    check(PyDict_SetItem(log_data.get(), LM_TEXT("event"), event));
    check(PyDict_SetItem(log_data.get(), names().level, level_name.get()));
    if (call.kwargs_or_null() != nullptr) {
        check(PyDict_Update(log_data.get(), call.kwargs_or_null()));
    }

    Ref dumps = getattr(json.get(), LM_TEXT("dumps"));
    Ref separators = make_tuple({LM_TEXT(","), LM_TEXT(":")});
    Ref message = lm::call(dumps.get(), {log_data.get()},
                           {{LM_TEXT("ensure_ascii"), Py_False}, {LM_TEXT("separators"), separators.get()}});
    call_method(self, names().log, {message.get(), level});
    return none();
}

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
    Ref logging = global(names().logging);
    return getattr(logging.get(), constant);
}

// log_performance(self, operation, duration, **context)
Ref log_performance(Call& call) {
    Ref method = getattr(call.self(), names().log_structured);
    Ref keywords = Ref::steal(PyDict_New());
    Ref level = logging_level(names().INFO);
    check(PyDict_SetItem(keywords.get(), names().level, level.get()));
    check(PyDict_SetItem(keywords.get(), LM_TEXT("operation"), call[1]));
    // round(duration * 1000, 2): an int for an int duration, a float otherwise.
    Ref thousand = integer(1000);
    Ref scaled = Ref::steal(PyNumber_Multiply(call[2], thousand.get()));
    Ref round = global(LM_TEXT("round"));
    Ref digits = integer(2);
    Ref duration_ms = lm::call(round.get(), {scaled.get(), digits.get()});
    check(PyDict_SetItem(keywords.get(), LM_TEXT("duration_ms"), duration_ms.get()));
    merge_context(keywords.get(), call.kwargs_or_null());
    call_dict(method.get(), {LM_TEXT("performance")}, nullptr, keywords.get());
    return none();
}

// log_error_with_context(self, error, **context)
Ref log_error_with_context(Call& call) {
    PyObject* error = call[1];
    Ref method = getattr(call.self(), names().log_structured);
    Ref keywords = Ref::steal(PyDict_New());
    Ref level = logging_level(names().ERROR);
    check(PyDict_SetItem(keywords.get(), names().level, level.get()));
    Ref error_type = getattr(reinterpret_cast<PyObject*>(Py_TYPE(error)), names().__name__);
    check(PyDict_SetItem(keywords.get(), LM_TEXT("error_type"), error_type.get()));
    Ref error_message = str(error);
    check(PyDict_SetItem(keywords.get(), LM_TEXT("error_message"), error_message.get()));
    merge_context(keywords.get(), call.kwargs_or_null());
    call_dict(method.get(), {LM_TEXT("error")}, nullptr, keywords.get());
    return none();
}

constexpr const char* kInitParams[] = {"self"};
constexpr const char* kLogStructuredParams[] = {"self", "event", "level"};
constexpr const char* kLogPerformanceParams[] = {"self", "operation", "duration"};
constexpr const char* kLogErrorParams[] = {"self", "error"};

const FunctionSpec kInit{"__init__", nullptr, kInitParams, "args", "kwargs", init};
const FunctionSpec kLogStructured{"log_structured", "구조화된 로그 기록", kLogStructuredParams,
                                  nullptr, "context", log_structured};
const FunctionSpec kLogPerformance{"log_performance", "성능 로그 기록", kLogPerformanceParams,
                                   nullptr, "context", log_performance};
const FunctionSpec kLogError{"log_error_with_context", "에러와 컨텍스트를 함께 로그",
                             kLogErrorParams, nullptr, "context", log_error_with_context};

// (logging.INFO,), read when the class is created.
Ref log_structured_defaults() {
    Ref info = logging_level(names().INFO);
    return make_tuple({info.get()});
}

const MethodDef kMethods[] = {
    {&kInit, nullptr, true},
    {&kLogStructured, log_structured_defaults},
    {&kLogPerformance},
    {&kLogError},
};

}  // namespace

void define_structured(PyObject* ns) {
    Ref base = global(LM_TEXT("Logger"));
    Ref cls = build_class("StructuredLogger", {base.get()}, "JSON 형태의 구조화된 로깅을 지원하는 로거",
                          kMethods);
    check(PyDict_SetItemString(ns, "StructuredLogger", cls.get()));
}

}  // namespace lm
