// The direct road's originals: the standard library's objects it stands in for,
// taken when the module is imported (direct_road.cpp).
#pragma once

#include <vector>

#include "core/state.hpp"
#include "core/py.hpp"
#include "core/ref.hpp"

namespace lm::logger::direct_road {

// ---- originals -----------------------------------------------------------

enum class Format { simple, detailed };
enum class Kind { stream, file };

// A class attribute as found at import (a row of class_attrs(),
// conditions.hpp).
struct ClassAttr {
    PyTypeObject* type;
    PyObject* name;
    Ref value;
    bool unhidden;  // an instance must not have an entry of this name
};

struct Originals {
    bool captured = false;
    Ref logging, time, os, os_path, threading, sys;
    Ref currentframe, get_level_name;
    Ref formatter, log_record, logger, stream_handler, percent_style, file_handler;
    Ref time_time, time_ns, localtime, strftime, getpid, basename, splitext;
    Ref current_thread, get_ident, thread_name;
    PyTypeObject* rlock = nullptr;  // the type of threading.RLock()
    // Its acquire and release, and the text stream's flush, called without
    // their lookups where the instance cannot hide them.
    Method rlock_acquire, rlock_release, text_flush;
    // LogRecord reads its clock with time.time_ns() (3.13's logging) rather
    // than time.time().
    bool clock_ns = false;
    Ref default_time_format;
    std::vector<ClassAttr> class_attrs;
    // The file handler's size test, and the stream _open_file makes.
    Ref should_rollover;
    Ref text_io, buffered_writer, file_io;
    Ref codecs_lookup, utf8_encoder;
    Ref linesep;  // os.linesep, what a translating text stream writes for "\n"
};

inline Originals& originals() {
    return process_state<Originals>();
}

inline PyTypeObject* as_type(const Ref& r) { return reinterpret_cast<PyTypeObject*>(r.get()); }

}  // namespace lm::logger::direct_road
