// The record: what the lines need of it, and the LogRecord itself once
// something needs it (record.cpp).
#pragma once

#include "core/function.hpp"
#include "core/ref.hpp"
#include "logger/direct_road/conditions.hpp"
#include "logger/direct_road/line_bytes.hpp"

namespace lm::logger::direct_road {

// ---- the record (record.cpp) ---------------------------------------------------

// A ready str that is "\n".
inline bool is_newline(PyObject* text) {
    return PyUnicode_GET_LENGTH(text) == 1 && PyUnicode_READ_CHAR(text, 0) == '\n';
}

// Everything the record would carry that the lines need, and the record
// itself once something needs it.
class Record {
public:
    // `args`, when not null, is the tuple of `message % args`, a formatting
    // known to be harmless (core/percent.hpp): the message is then made
    // only where something sees it, and the line's bytes may be put
    // together from the format and the arguments without it.
    // `args`, when not null, is the call whose extra positional arguments
    // format the message.
    Record(PyObject* named, PyObject* frame, PyObject* message, const Args* args, PyObject* level)
        : named_(named), frame_(frame), message_(message), args_(args), level_(level) {}

    // The creation time, taken as LogRecord takes it (record.cpp).
    void stamp();

    // The message str, made here the first time it is asked for.
    PyObject* message();
    long long second() const { return second_; }

    // The line of `format`, followed by `terminator` when it is not null;
    // null when a field is one that only the ordinary formatter can render.
    // The line with "\n" is made once per format and shared by handlers.
    Ref line(Format format, PyObject* terminator) {
        const bool newline = terminator != nullptr && is_newline(terminator);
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

    // The bytes that a text stream in UTF-8 writes for line(format, "\n"),
    // with "\n" as os.linesep: what the direct writes take, made once per
    // format and shared by them. Null when there is no such line or its
    // text holds a lone surrogate, whose bytes depend on the stream's error
    // handler: such a line is written from its str.
    const LineBytes* line_bytes(Format format);

    void set_thread_name(PyObject* name) { thread_name_ = Ref::retain(name); }

private:
    // The line's pieces into a Builder, then finish(builder); false, with
    // finish not called, when line() would be null.
    template <class Finish>
    bool compose(Format format, PyObject* terminator, Finish&& finish);
    Ref make_line(Format format, PyObject* terminator);
    bool make_bytes(Format format, LineBytes& out);
    // The UTF-8 of line(format, "\n") into `out`, made without the message
    // where its pieces serve (record.cpp); false where line_bytes is null.
    bool compose_bytes(Format format, LineBytes& out);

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
    PyObject* message_;  // the message, or the format when args_ is not null
    const Args* args_;
    Ref formatted_message_;  // message_ % args_, once made
    PyObject* level_;
    double created_ = 0;
    long long clock_ns_ = 0;  // what time.time_ns() answered, where it is the clock
    long long msecs_ = 0;
    long long second_ = 0;
    Ref thread_name_;
    Ref caller_, levelname_, base_holder_;
    PyObject* funcname_ = nullptr;  // co_name of the code that caller_ runs, held by it
    PyObject* basename_ = nullptr;
    int lineno_ = 0;
    bool formatted_ = false;
    Ref lines_[2];
    enum class Bytes : unsigned char { unmade, made, none };
    Bytes bytes_made_[2] = {Bytes::unmade, Bytes::unmade};
    LineBytes bytes_[2];
    Ref record_;
};

}  // namespace lm::logger::direct_road
