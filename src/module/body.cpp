// The module body: what `import loggerModule` binds, in namespace order.
#include "module/body.hpp"

#include "core/names.hpp"
#include "core/py.hpp"
#include "handler/handler_class.hpp"
#include "logger/logger_class.hpp"
#include "structured/structured_logger.hpp"

namespace lm {

namespace {

void bind(PyObject* ns, const char* name, PyObject* value) {
    check(PyDict_SetItemString(ns, name, value));
}

}  // namespace

void run_module_body(PyObject* ns) {
    // import re; import logging
    bind(ns, "re", import_module("re").get());
    bind(ns, "logging", import_module("logging").get());
    // from logging.handlers import TimedRotatingFileHandler
    bind(ns, "TimedRotatingFileHandler",
         import_from("logging.handlers", "TimedRotatingFileHandler").get());
    // import os; import time; import threading
    bind(ns, "os", import_module("os").get());
    bind(ns, "time", import_module("time").get());
    bind(ns, "threading", import_module("threading").get());
    // from datetime import datetime, timedelta
    {
        Ref datetime_module = import_module_from("datetime", {"datetime", "timedelta"});
        Ref datetime_class = attr_from(datetime_module.get(), "datetime");
        Ref timedelta_class = attr_from(datetime_module.get(), "timedelta");
        bind(ns, "datetime", datetime_class.get());
        bind(ns, "timedelta", timedelta_class.get());
    }
    // from pathlib import Path; import traceback
    bind(ns, "Path", import_from("pathlib", "Path").get());
    bind(ns, "traceback", import_module("traceback").get());

    define_level_names(ns);
    define_handler(ns);
    define_logger(ns);
    define_default_logger(ns);
    define_structured(ns);
}

}  // namespace lm
