// The direct road's shared pieces: what the files under logger/direct_road/
// and logger/direct_road.cpp hold in common. Small helpers on the path of
// every record are inline here.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "logger/formats.hpp"
#include "core/py.hpp"
#include "core/ref.hpp"
#include "core/interpreter.hpp"

namespace lm::logger::direct_road {

// ---- originals -----------------------------------------------------------

enum class Format { simple, detailed };
enum class Kind { stream, file };

// A class attribute as found at import.
struct ClassAttr {
    PyTypeObject* type;
    PyObject* name;
    Ref value;
};

struct Originals {
    bool captured = false;
    Ref logging, time, os, os_path, threading, sys;
    Ref currentframe, get_level_name;
    Ref formatter, log_record, logger, stream_handler, percent_style, file_handler;
    Ref time_time, time_ns, localtime, strftime, getpid, basename, splitext;
    Ref current_thread, get_ident, thread_name;
    PyTypeObject* rlock = nullptr;  // the type of threading.RLock()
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
    static Originals* const held = new Originals;  // for the life of the process
    return *held;
}

inline PyTypeObject* as_type(const Ref& r) { return reinterpret_cast<PyTypeObject*>(r.get()); }

// ---- instance dicts ------------------------------------------------------------

// The instance dict of obj (made now if it has none yet, as obj.__dict__
// would); empty when its class gives instances no dict.
inline Ref dict_of(PyObject* obj) {
    if (Py_TYPE(obj)->tp_dictoffset == 0) {
        return Ref{};
    }
    return Ref::steal(PyObject_GenericGetDict(obj, nullptr));
}

// A dictionary entry by interned name, borrowed; null when missing.
inline PyObject* dict_item(PyObject* dict, PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(dict, name);
    if (value == nullptr && PyErr_Occurred()) {
        raise_current();
    }
    return value;
}

// The value of an exact bool or int, as `if value:` sees it; false for
// anything whose truth could run code.
inline bool plain_flag(PyObject* value, bool& out) {
    if (value == nullptr || !(PyBool_Check(value) || PyLong_CheckExact(value))) {
        return false;
    }
    out = PyObject_IsTrue(value) != 0;
    return true;
}

// Whether `if value:` answers true without running code of value's class:
// an object whose type defines neither __bool__ nor __len__ (a function).
inline bool truth_runs_no_code(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return value != Py_None && (type->tp_as_number == nullptr || type->tp_as_number->nb_bool == nullptr) &&
           (type->tp_as_mapping == nullptr || type->tp_as_mapping->mp_length == nullptr) &&
           (type->tp_as_sequence == nullptr || type->tp_as_sequence->sq_length == nullptr);
}

// ---- the global layer ----------------------------------------------------------

struct WatchedDict {
    Ref dict;
    Seen seen;
};
struct WatchedType {
    PyTypeObject* type;  // one of the originals, held by them
    Seen seen;
};

struct GlobalLayer {
    bool ok = false;
    bool size_test = false;  // the file handler's _should_rollover is the original
    std::vector<WatchedDict> dicts;
    std::vector<WatchedType> types;
    Ref level_to_name, name_to_level, active;
    // asctime per second: "YYYY-MM-DD HH:MM:SS" and the callback's "HH:MM:SS".
    long long second = 0;
    Ref day_time, clock_time;
    // basename per code filename
    static constexpr int kNames = 32;
    Ref filenames[kNames], basenames[kNames];
};

inline GlobalLayer& global_layer() {
    static GlobalLayer* const held = new GlobalLayer;
    return *held;
}

inline bool global_layer_unchanged(GlobalLayer& g) {
    for (WatchedDict& w : g.dicts) {
        if (!unchanged(w.dict.get(), w.seen)) {
            return false;
        }
    }
    for (WatchedType& w : g.types) {
        if (!unchanged(w.type, w.seen)) {
            return false;
        }
    }
    return true;
}

// Rebuilds the global layer (checks.cpp).
bool build_global_layer(GlobalLayer& g);

// The global layer, rebuilt when a tag moved.
inline bool global_layer_ok() {
    GlobalLayer& g = global_layer();
    if (!global_layer_unchanged(g) || g.dicts.empty()) {
        g.ok = build_global_layer(g);
    }
    return g.ok;
}

// Whether the global layer still holds, without rebuilding it: for checks
// after code of the application may have run.
inline bool global_layer_still() {
    GlobalLayer& g = global_layer();
    return g.ok && global_layer_unchanged(g);
}

// ---- the calling thread (checks.cpp) ------------------------------------------------

PyObject* thread_name();

// ---- the Logger instance's class (checks.cpp) ------------------------------------------

bool self_type_ok(PyTypeObject* type);

// self.<name> for a self whose class passed self_type_ok() with nothing
// run since: its instance dict, or the lookup that raises.
inline Ref self_attr(PyObject* self, PyObject* name) {
    if (const Ref dict = dict_of(self)) {
        if (PyObject* value = dict_item(dict.get(), name)) {
            return Ref::retain(value);
        }
    }
    return getattr(self, name);
}

// ---- plans for named loggers (plan.cpp) ----------------------------------------

constexpr int kMaxHandlers = 6;

// The Seen members are stamps that a check may move forward (see
// core/interpreter.hpp), hence mutable.
struct HandlerPlan {
    PyObject* handler;
    Kind kind;
    mutable Seen dict_seen;
    PyObject* filters;  // held by the handler's dict
    PyObject* level;
    PyObject* formatter;
    mutable Seen formatter_seen;
    PyObject* style;
    mutable Seen style_seen;
    Format format;
    // Read by the handler's code on every record; held by the handler's dict
    // (terminator: or by the class) while it is unchanged. Null: look it up.
    PyObject* lock;
    PyObject* stream;
    PyObject* terminator;
    bool own_size_test;  // _should_rollover set on the handler itself
};

struct Plan {
    PyObject* logger = nullptr;
    mutable Seen dict_seen;
    bool eligible = false;
    PyObject* filters = nullptr;
    PyObject* handlers = nullptr;
    int count = 0;
    HandlerPlan handler[kMaxHandlers];
};

// Whether the instance dict has any of `names` as a key.
inline bool has_any(PyObject* dict, std::initializer_list<PyObject*> keys) {
    for (PyObject* key : keys) {
        if (dict_item(dict, key) != nullptr) {
            return true;
        }
    }
    return false;
}

// The handler, its formatter and the formatter's style are as planned.
inline bool handler_unchanged(const HandlerPlan& h, PyObject* handler) {
    if (handler != h.handler || Py_TYPE(handler) != Py_TYPE(h.handler)) {
        return false;
    }
    const Ref dict_held = dict_of(handler);
    PyObject* dict = dict_held.get();
    if (dict == nullptr || !unchanged(dict, h.dict_seen) || PyList_GET_SIZE(h.filters) != 0) {
        return false;
    }
    // The formatter is held by the handler's dict, the style by the
    // formatter's: each is looked at only once its holder is known unchanged.
    Originals& o = originals();
    if (Py_TYPE(h.formatter) != as_type(o.formatter)) {
        return false;
    }
    const Ref formatter_dict_held = dict_of(h.formatter);
    PyObject* formatter_dict = formatter_dict_held.get();
    if (formatter_dict == nullptr || !unchanged(formatter_dict, h.formatter_seen) ||
        Py_TYPE(h.style) != as_type(o.percent_style)) {
        return false;
    }
    const Ref style_dict_held = dict_of(h.style);
    PyObject* style_dict = style_dict_held.get();
    return style_dict != nullptr && unchanged(style_dict, h.style_seen);
}

// A copy of the plan of `logger`, when the direct road applies to it.
bool current_plan(PyObject* logger, Plan& out);

// ---- text (line.cpp) -----------------------------------------------------------

// One str made from pieces with one allocation.
class Builder {
public:
    void add(PyObject* text) {
        pieces_[count_++] = {text, nullptr, PyUnicode_GET_LENGTH(text)};
        length_ += PyUnicode_GET_LENGTH(text);
        const Py_UCS4 max = PyUnicode_MAX_CHAR_VALUE(text);
        if (max > maxchar_) {
            maxchar_ = max;
        }
    }
    void add(const char* ascii) { add(ascii, static_cast<Py_ssize_t>(std::strlen(ascii))); }
    void add(const char* ascii, Py_ssize_t length) {
        pieces_[count_++] = {nullptr, ascii, length};
        length_ += length;
    }
    Ref finish() {
        Ref out = Ref::steal(PyUnicode_New(length_, maxchar_));
        const int kind = PyUnicode_KIND(out.get());
        void* data = PyUnicode_DATA(out.get());
        Py_ssize_t at = 0;
        for (int i = 0; i < count_; ++i) {
            const Piece& p = pieces_[i];
            if (p.text != nullptr) {
                if (PyUnicode_CopyCharacters(out.get(), at, p.text, 0, p.length) < 0) {
                    raise_current();
                }
            } else if (kind == PyUnicode_1BYTE_KIND) {
                std::memcpy(static_cast<char*>(data) + at, p.ascii, static_cast<size_t>(p.length));
            } else {
                for (Py_ssize_t j = 0; j < p.length; ++j) {
                    PyUnicode_WRITE(kind, data, at + j, static_cast<unsigned char>(p.ascii[j]));
                }
            }
            at += p.length;
        }
        return out;
    }

private:
    struct Piece {
        PyObject* text;
        const char* ascii;
        Py_ssize_t length;
    };
    Piece pieces_[24];
    int count_ = 0;
    Py_ssize_t length_ = 0;
    Py_UCS4 maxchar_ = 127;
};

// `%d` of a value, written backwards into the end of `buffer`; returns
// the first character. `%03d` when `width` is 3.
inline char* decimal(long long value, char* end, int width = 1) {
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    char* at = end;
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int digits_wanted = width - (negative ? 1 : 0);
    while (end - at < digits_wanted) {
        *--at = '0';
    }
    if (negative) {
        *--at = '-';
    }
    return at;
}

// PyFrame_GetLineNumber(frame), cached per code object and instruction.
int line_number(PyFrameObject* frame, PyObject* code);

// time.strftime(format, time.localtime(second)) with the original functions.
Ref local_time_text(long long second, PyObject* format);

// The record's second as the two texts, cached per second.
inline void ensure_second(GlobalLayer& g, long long second) {
    if (g.day_time && g.second == second) {
        return;
    }
    g.day_time = local_time_text(second, originals().default_time_format.get());
    g.clock_time.reset();
    g.second = second;
}

inline PyObject* clock_text(GlobalLayer& g, long long second) {
    ensure_second(g, second);
    if (!g.clock_time) {
        g.clock_time = local_time_text(second, LM_TEXT(kCallbackDateFormat));
    }
    return g.clock_time.get();
}

// os.path.basename(filename), cached per filename object.
PyObject* basename_of(GlobalLayer& g, PyObject* filename);

// ---- the record (record.cpp) ---------------------------------------------------

// Everything the record would carry that the lines need, and the record
// itself once something needs it.
class Record {
public:
    Record(PyObject* named, PyObject* frame, PyObject* message, PyObject* level)
        : named_(named), frame_(frame), message_(message), level_(level) {}

    // The creation time, taken as LogRecord takes it (record.cpp).
    void stamp();

    PyObject* message() const { return message_; }
    long long second() const { return second_; }

    // The line of `format`, followed by `terminator` when it is not null;
    // null when a field is one that only the ordinary formatter can render.
    // The line with "\n" is made once per format and shared by handlers.
    Ref line(Format format, PyObject* terminator) {
        const bool newline = terminator != nullptr && PyUnicode_GET_LENGTH(terminator) == 1 &&
                             PyUnicode_READ_CHAR(terminator, 0) == '\n';
        Ref& shared = lines_[format == Format::detailed ? 1 : 0];
        if (newline && shared) {
            return shared;
        }
        Ref made = make_line(format, terminator);
        if (newline) {
            shared = made;
        }
        return made;
    }

    void set_thread_name(PyObject* name) { thread_name_ = Ref::retain(name); }

private:
    Ref make_line(Format format, PyObject* terminator);

public:

    // The LogRecord the ordinary road would have made: named.makeRecord(...)
    // with the direct road's creation time, and the attributes that the
    // formatters have set by now.
    PyObject* materialize();

private:
    // caller_frame: one frame out from currentframe()'s, or that frame
    // itself at the top level.
    PyObject* caller();

    bool location();

    // logging.getLevelName(level): _levelToName, then _nameToLevel, then
    // "Level %s"; null unless the answer is a str.
    PyObject* level_name();


    PyObject* named_;
    PyObject* frame_;
    PyObject* message_;
    PyObject* level_;
    double created_ = 0;
    Ref clock_;  // what the clock answered
    long long msecs_ = 0;
    long long second_ = 0;
    Ref thread_name_;
    Ref caller_, funcname_, levelname_, base_holder_;
    PyObject* basename_ = nullptr;
    int lineno_ = 0;
    bool formatted_ = false;
    Ref lines_[2];
    Ref record_;
};

// ---- straight to the descriptor (descriptor_write.cpp) ----------------------------

// A text stream proved to be an exact TextIOWrapper over an exact
// BufferedWriter (or none) over an open exact FileIO, no method of any of them
// replaced on the instance, in the standard UTF-8 codec with an error
// handler the codec applies itself.
struct ProvenStream {
    Ref stream, raw, errors;
    Ref buffer;  // the BufferedWriter between them; empty over the file itself
    int fd = -1;
    bool regular = false;  // fstat: a regular file
};

// Whether a text stream with this encoding keeps no encoder state that a
// seek would reset: the standard UTF-8 codec.
bool stateless_encoding(PyObject* encoding);
// No key of obj's instance dict stands in for one of these methods.
bool methods_plain(PyObject* obj, std::initializer_list<PyObject*> methods);

// Proves `stream`; false (nothing raised) when it is anything else.
bool prove_stream(PyObject* stream, ProvenStream& out);

// Writes `line` encoded as the stream would encode it, "\n" as os.linesep
// when `translate`, to the end, straight to the descriptor; the stream
// must hold nothing pending. False when nothing was written and the
// stream's own write must run instead (its encoder or its first write
// fails: it raises what it raises). After a partial write, what is left
// goes to the stream's binary buffer and its flush, which raise what they
// raise and leave the stream as a short write of its own would; raises
// when a signal handler raises during an interrupted write.
bool write_line(const ProvenStream& p, PyObject* line, bool translate);

// The descriptor's end offset, with the lock held, for a regular file;
// false when the raw file's own seek must answer.
bool seek_end(const ProvenStream& p, Ref& size);

// ---- handlers (output.cpp) ----------------------------------------------------

// Logger.handle(record) -> callHandlers(record) for a planned logger.
void call_handlers(Record& record, const Plan& plan, PyObject* level);

}  // namespace lm::logger::direct_road
