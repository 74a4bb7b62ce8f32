// What emit does with its stream after a failed write or flush.
//
// A text stream whose flush failed (a full disk, a failing device) keeps
// the unwritten bytes in its buffer and writes them with a later flush, so
// a record that was just reported as failed would still reach the file,
// late, and a stream closed in that state leaves the head of a record
// without its end. The stream is therefore given up at once: its raw file
// is closed first, so that nothing it still buffers is written, and the
// head of this record that did reach the file (a short write when the disk
// filled up in the middle of it) is cut off again. The file then ends with
// the last whole record, and the next record reopens it.
#include "handler/discard.hpp"

#include "core/flow.hpp"
#include "core/py.hpp"
#include "handler/fork.hpp"

namespace lm::handler {

namespace {

// The record as the stream encodes it: line breaks translated as a text
// stream opened with the default newline handling does, then encoded with
// the stream's encoding and error handler.
Ref encoded_line(PyObject* stream, PyObject* line) {
    Ref os = module_global(LM_TEXT("os"));
    Ref linesep = getattr(os.get(), LM_TEXT("linesep"));
    Ref translated = Ref::retain(line);
    if (!compare(linesep.get(), LM_TEXT("\n"), Py_EQ)) {
        translated = call_method(line, LM_TEXT("replace"), {LM_TEXT("\n"), linesep.get()});
    }
    Ref encoding = getattr(stream, LM_TEXT("encoding"));
    Ref errors = getattr(stream, LM_TEXT("errors"));
    return call_method(translated.get(), LM_TEXT("encode"), {encoding.get(), errors.get()});
}

// Cuts the file back to `boundary` when what lies beyond it is a proper,
// non-empty head of `encoded`: exactly what a short write of this record
// leaves. Anything else (a whole record, other data) is left alone.
void cut_partial_record(PyObject* self, PyObject* boundary, PyObject* encoded) {
    Ref filename = getattr(self, LM_TEXT("baseFilename"));
    Ref open = module_global(LM_TEXT("open"));
    Ref tail;
    {
        Ref file = call(open.get(), {filename.get(), LM_TEXT("rb")});
        With closing(file.get());
        call_method(file.get(), LM_TEXT("seek"), {boundary});
        Ref limit = integer(PyBytes_GET_SIZE(encoded));
        tail = call_method(file.get(), LM_TEXT("read"), {limit.get()});
    }
    if (!PyBytes_Check(tail.get()) || !PyBytes_Check(encoded)) {
        return;
    }
    const Py_ssize_t written = PyBytes_GET_SIZE(tail.get());
    if (written == 0 || written >= PyBytes_GET_SIZE(encoded)) {
        return;
    }
    Ref head = Ref::steal(PySequence_GetSlice(encoded, 0, written));
    if (!compare(tail.get(), head.get(), Py_EQ)) {
        return;
    }
    Ref os = module_global(LM_TEXT("os"));
    call_method(os.get(), LM_TEXT("truncate"), {filename.get(), boundary});
}

}  // namespace

void discard_stream(PyObject* self, PyObject* stream, PyObject* line) {
    // Where this record began: the end of what the stream has taken in,
    // less the record. Known only for a stream with a binary buffer.
    Ref boundary;
    Ref encoded;
    except_exception([&] {
        Ref buffer = getattr(stream, LM_TEXT("buffer"));
        Ref end = call_method(buffer.get(), LM_TEXT("tell"));
        encoded = encoded_line(stream, line);
        Ref length = integer(PyBytes_Size(encoded.get()));
        Ref start = Ref::steal(PyNumber_Subtract(end.get(), length.get()));
        if (compare(start.get(), integer(0).get(), Py_GE)) {
            boundary = start;
        }
    });

    close_unflushed(stream);
    setattr(self, LM_TEXT("stream"), Py_None);

    if (boundary) {
        except_exception([&] { cut_partial_record(self, boundary.get(), encoded.get()); });
    }
}

}  // namespace lm::handler
