// The process-wide default logger and the six module-level functions that
// log through it.
//
// `_default_logger` is an ordinary module global: every function here reads
// and writes it through the module namespace at each call, so assigning
// loggerModule._default_logger directly is the same as set_default_logger.

#include "core/state.hpp"
#include "core/fork.hpp"
#include "core/function.hpp"
#include "core/py.hpp"
#include "module/body.hpp"

namespace lm {

namespace {

LM_PARAMS(LoggerParam, logger);
LM_PARAMS(MsgParam, msg);

// Serialises the first construction of the default logger, so that threads
// that find it unset at the same moment build one Logger between them and
// all return it. A threading.RLock (its acquire waits without the
// interpreter lock), made by the module body and deliberately kept out of
// the module namespace.
struct CreationLock {
    Ref lock;
};
Ref& creation_lock() { return process_state<CreationLock>().lock; }

Ref new_creation_lock() {
    Ref threading = import_module("threading");
    return call_method(threading.get(), LM_TEXT("RLock"));
}

// In a forked child the parent's lock may be held by a thread that is not
// there: the child gets a fresh one.
void renew_creation_lock() { creation_lock() = new_creation_lock(); }

void store_default(PyObject* value) {
    check(PyDict_SetItem(module_namespace(), LM_TEXT("_default_logger"), value));
}

Ref get_default_logger(Args&) {
    // Double-checked: the common case (already set) takes no lock.
    if (module_global(LM_TEXT("_default_logger")).get() == Py_None) {
        With guard(creation_lock().get());
        if (module_global(LM_TEXT("_default_logger")).get() == Py_None) {
            Ref logger_class = module_global(LM_TEXT("Logger"));
            Ref logger = call(logger_class.get(), {}, {{LM_TEXT("log_file"), LM_TEXT("logs/default.log")}});
            store_default(logger.get());
        }
    }
    return module_global(LM_TEXT("_default_logger"));
}

Ref set_default_logger(Args& args) {
    store_default(args[LoggerParam::logger]);
    return none();
}

// debug(msg, *args, **kwargs) and its five siblings: the default logger's
// method of the same name, called with msg, the extra positional arguments
// and the keyword arguments. The call goes straight from native code to the
// method, so the record names the application's frame.
template <const char* Method>
struct ForwardedName {
    PyObject* name = intern_literal(Method);  // kept for the process
};

template <const char* Method>
Ref forward(Args& args) {
    PyObject* method_name = process_state<ForwardedName<Method>>().name;
    Ref getter = module_global(LM_TEXT("get_default_logger"));
    Ref logger = call(getter.get());
    Ref method = getattr(logger.get(), method_name);

    call_dict(method.get(), {args[MsgParam::msg]}, args.varargs_or_null(), args.varkw_or_null());
    return none();
}

constexpr char kDebug[] = "debug";
constexpr char kInfo[] = "info";
constexpr char kWarning[] = "warning";
constexpr char kError[] = "error";
constexpr char kCritical[] = "critical";
constexpr char kException[] = "exception";


const FunctionSpec kGetDefaultLogger{"get_default_logger", "기본 로거 인스턴스 반환",
                                     {}, nullptr, nullptr,
                                     get_default_logger};
const FunctionSpec kSetDefaultLogger{"set_default_logger", "기본 로거 설정", LoggerParam::names, nullptr,
                                     nullptr, set_default_logger};

const FunctionSpec kLevelFunctions[] = {
    {"debug", "편의 함수 - DEBUG 레벨 로그", MsgParam::names, "args", "kwargs", forward<kDebug>},
    {"info", "편의 함수 - INFO 레벨 로그", MsgParam::names, "args", "kwargs", forward<kInfo>},
    {"warning", "편의 함수 - WARNING 레벨 로그", MsgParam::names, "args", "kwargs",
     forward<kWarning>},
    {"error", "편의 함수 - ERROR 레벨 로그", MsgParam::names, "args", "kwargs", forward<kError>},
    {"critical", "편의 함수 - CRITICAL 레벨 로그", MsgParam::names, "args", "kwargs",
     forward<kCritical>},
    {"exception", "편의 함수 - 예외 정보와 함께 로그", MsgParam::names, "args", "kwargs",
     forward<kException>},
};

void bind_function(PyObject* ns, const FunctionSpec& spec) {
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref function = make_function(spec, name.get());
    check(PyDict_SetItem(ns, name.get(), function.get()));
}

}  // namespace

void define_default_logger(PyObject* ns) {
    creation_lock() = new_creation_lock();
    on_fork_child(renew_creation_lock);

    check(PyDict_SetItem(ns, LM_TEXT("_default_logger"), Py_None));
    bind_function(ns, kGetDefaultLogger);
    bind_function(ns, kSetDefaultLogger);
    for (const FunctionSpec& spec : kLevelFunctions) {
        bind_function(ns, spec);
    }
}

}  // namespace lm
