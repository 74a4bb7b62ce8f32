// Interned attribute and keyword names, made once when the module body runs.
//
// Attribute lookups and keyword matching compare these pointers first, so a
// name used on a hot path costs no string work. Add a name to LM_NAMES and
// use it as names().NAME. Texts that are not identifiers (messages,
// formats) use LM_TEXT("...") instead, which interns the literal on first
// use and keeps it for the life of the process.
#pragma once

#include "core/ref.hpp"

#define LM_NAMES(X)                                                                          \
    X(__builtins__) X(__class__) X(__classcell__) X(__doc__) X(__enter__) X(__exit__)         \
    X(__file__) X(__init__) X(__loader__) X(__module__) X(__mro_entries__) X(__name__)       \
    X(__orig_bases__) X(__package__) X(__path__) X(__prepare__) X(__qualname__)            \
    X(acquire) X(actual_log_file) X(append) X(backupCount) X(baseFilename) X(cleanup_interval) \
    X(close) X(co_filename) X(co_name) X(critical) X(CRITICAL) X(currentframe)              \
    X(daemon) X(datefmt) X(debug) X(DEBUG) X(detailed_format) X(emit) X(encoding)            \
    X(error) X(ERROR) X(exc_info) X(exception) X(f_back) X(f_code) X(f_lineno) X(file)      \
    X(file_handler) X(file_log_level) X(flush) X(fmt) X(format) X(gui_log_level)           \
    X(gui_logger) X(handle) X(handleError) X(handlers) X(info) X(INFO) X(key) X(level)      \
    X(log) X(log_base_name) X(log_dir) X(log_file) X(logger) X(logging) X(makeRecord)      \
    X(max_days) X(maxBytes) X(name) X(NOTSET) X(origin) X(parent) X(release) X(reverse)    \
    X(seek) X(setFormatter) X(setLevel) X(simple_format) X(start) X(stream) X(target)     \
    X(tell) X(warning) X(WARNING) X(write) X(_lock) X(_open_file) X(_close_file)           \
    X(_should_rollover) X(_do_rollover) X(_cleanup_old_backups) X(_cleanup_old_logs)       \
    X(_start_cleanup_thread) X(_add_console_handler) X(_add_file_handler)                  \
    X(_default_logger) X(get_default_logger) X(get_level_name) X(log_structured)           \
    X(submodule_search_locations) X(loader)

namespace lm {

struct Names {
#define LM_DECLARE_NAME(n) PyObject* n = nullptr;
    LM_NAMES(LM_DECLARE_NAME)
#undef LM_DECLARE_NAME
};

// The table; valid once init_names() has succeeded.
const Names& names();

// Interns every name of the table (once per process). Throws on failure.
void init_names();

// Interns a literal for the life of the process; throws on failure.
PyObject* intern_literal(const char* text);

}  // namespace lm

// A process-lifetime interned str for a literal (UTF-8) text.
#define LM_TEXT(literal)                                          \
    ([]() -> PyObject* {                                          \
        static PyObject* const interned = ::lm::intern_literal(literal); \
        return interned;                                          \
    }())
