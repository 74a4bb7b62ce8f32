// class Logger: no bases, no docstring, eighteen methods in table order.
#include "logger/logger_class.hpp"

#include "core/class_builder.hpp"
#include "logger/direct_road.hpp"
#include "logger/logger.hpp"

namespace lm {

namespace {

using namespace logger;

// The defaults that name logging constants are read here, once, when the
// class is made; later changes of logging.DEBUG or logging.INFO leave them.
Ref init_defaults() {
    Ref logging = module_global(LM_TEXT("logging"));
    Ref debug = getattr(logging.get(), LM_TEXT("DEBUG"));
    Ref info = getattr(logging.get(), LM_TEXT("INFO"));
    Ref max_days = integer(3);
    Ref interval = integer(3600);
    return make_tuple({Py_None, LM_TEXT("Wrenfold_log.log"), LM_TEXT("Wrenfold_log"), debug.get(),
                       info.get(), max_days.get(), interval.get()});
}

Ref log_defaults() {
    Ref logging = module_global(LM_TEXT("logging"));
    Ref info = getattr(logging.get(), LM_TEXT("INFO"));
    return make_tuple({info.get(), Py_False});
}

Ref set_gui_logger_defaults() { return make_tuple({Py_None}); }

const MethodDef kMethods[] = {
    {&kInit, init_defaults},
    {&kAddConsoleHandler},
    {&kAddFileHandler},
    {&kStartCleanupThread},
    {&kCleanupOldLogs},
    {&kLog, log_defaults},
    {&kSetGuiLogger, set_gui_logger_defaults},
    {&kSetGuiLogLevel},
    {&kSetFileLogLevel},
    {&kGetLogLevels},
    {&kGetLogInfo},
    {&kForceCleanup},
    {&kDebug},
    {&kInfo},
    {&kWarning},
    {&kError},
    {&kCritical},
    {&kException},
};

}  // namespace

void define_logger(PyObject* ns) {
    Ref cls = build_class("Logger", {}, nullptr, kMethods);
    check(PyDict_SetItemString(ns, "Logger", cls.get()));
    direct_road::capture_originals(ns);
    logger::init_fork_registry();
}

}  // namespace lm
