// The Logger class: the pieces each file of src/logger contributes to the
// class table in logger_class.cpp, and helpers they share.
#pragma once

#include <initializer_list>

#include "core/function.hpp"
#include "core/py.hpp"

namespace lm::logger {

// construction.cpp
extern const FunctionSpec kInit;
extern const FunctionSpec kAddConsoleHandler;
extern const FunctionSpec kAddFileHandler;

// retention.cpp
extern const FunctionSpec kStartCleanupThread;
extern const FunctionSpec kCleanupOldLogs;
extern const FunctionSpec kForceCleanup;

// emission.cpp
extern const FunctionSpec kLog;
extern const FunctionSpec kDebug;
extern const FunctionSpec kInfo;
extern const FunctionSpec kWarning;
extern const FunctionSpec kError;
extern const FunctionSpec kCritical;
extern const FunctionSpec kException;

// self.log(message, level) when self.log is Logger.log itself, run without
// the attribute call; false (nothing done) when it is anything else.
bool log_if_own(PyObject* self, PyObject* message, PyObject* level);

// emission.cpp: the callback's line for `record` as the ordinary road makes
// it (a logging.Formatter of the callback's format), and the call of the
// callback with it, whose Exception is swallowed (RecursionError is not).
Ref callback_line_of(PyObject* record);
void call_callback(PyObject* self, PyObject* line);

// level_control.cpp
extern const FunctionSpec kSetGuiLogger;
extern const FunctionSpec kSetGuiLogLevel;
extern const FunctionSpec kSetFileLogLevel;
extern const FunctionSpec kGetLogLevels;
extern const FunctionSpec kGetLogInfo;

// fork.cpp: the Logger in a forked child. init_fork_registry() once when the
// class is defined; register_for_fork() for each Logger made, with the
// process id in its file's name.
void init_fork_registry();
void register_for_fork(PyObject* self, PyObject* pid);

// level_control.cpp: a level as logging.setLevel takes it: an int as it is,
// a level name ("INFO") as its number; ValueError / TypeError otherwise.
Ref checked_level(PyObject* level);

// level_control.cpp: TypeError unless gui_logger is None or callable.
void check_callback(PyObject* gui_logger);

// Formatter(detailed_format if level <= logging.DEBUG else simple_format),
// the formats read from the instance now.
Ref formatter_for_level(PyObject* self, PyObject* level);

}  // namespace lm::logger
