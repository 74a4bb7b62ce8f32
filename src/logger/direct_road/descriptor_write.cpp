// Lines written straight to the descriptor under a text stream that is
// proved to be exactly the io stack open() makes: a TextIOWrapper over a
// BufferedWriter over an open FileIO (or straight over the FileIO, as the
// interpreter makes its unbuffered standard streams), none of them with a method of its
// own, in the standard UTF-8 codec with an error handler that the codec
// applies itself. With nothing pending in its buffers, what that stack
// would hand the descriptor for a line is the line encoded, with "\n" as
// os.linesep on a stream that translates newlines, in one or more writes
// of the whole; the direct write makes the same calls without the layers.
#include "core/state.hpp"
#include "logger/direct_road/descriptor_write.hpp"
#include "logger/direct_road/instance.hpp"
#include "logger/direct_road/originals.hpp"

#include <cerrno>
#include <cstring>

#include "core/flow.hpp"
#include "core/caught.hpp"
#include "core/descriptor.hpp"

namespace lm::logger::direct_road {

namespace {

struct EncodingSeen {
    Ref encoding;
    bool utf8 = false;
};
struct Encodings : RoundRobin<EncodingSeen, 4> {};

// The descriptor of a FileIO, and what fstat said of it, kept per FileIO:
// its instance dict's Seen names the object (a new dict at the same
// address never matches), so the fstat runs once per file object.
struct RawSeen {
    Seen dict_seen;
    int fd = -1;
    bool regular = false;
};
struct Raws : RoundRobin<RawSeen, 8> {};

// The error handlers that the UTF-8 encoder applies by itself, without a
// lookup in the codecs registry.
bool native_errors(PyObject* errors) {
    if (!PyUnicode_CheckExact(errors)) {
        return false;
    }
    for (const char* name : {"strict", "backslashreplace", "surrogateescape", "replace", "ignore",
                             "surrogatepass", "xmlcharrefreplace"}) {
        if (PyUnicode_CompareWithASCIIString(errors, name) == 0) {
            return true;
        }
    }
    return false;
}

bool raw_descriptor(PyObject* raw, int& fd, bool& regular) {
    const Ref dict = dict_of(raw);
    if (!dict) {
        return false;
    }
    Raws& raws = process_state<Raws>();
    if (const RawSeen* known = raws.find(
            [&](RawSeen& r) { return r.fd >= 0 && unchanged(dict.get(), r.dict_seen); })) {
        fd = known->fd;
        regular = known->regular;
        return true;
    }
    Ref number = call_method(raw, LM_TEXT("fileno"));
    const long value = PyLong_AsLong(number.get());
    if (value == -1 && PyErr_Occurred()) {
        raise_current();
    }
    if (value < 0 || value > 1 << 30) {
        return false;
    }
    const DescriptorKind kind = descriptor_kind(static_cast<int>(value));
    if (!kind.known) {
        return false;
    }
    RawSeen& r = raws.replace();
    r.dict_seen = look(dict.get());
    r.fd = static_cast<int>(value);
    r.regular = kind.regular;
    fd = r.fd;
    regular = r.regular;
    return true;
}

}  // namespace

bool stateless_encoding(PyObject* encoding) {
    Encodings& encodings = process_state<Encodings>();
    if (const EncodingSeen* known =
            encodings.find([&](EncodingSeen& e) { return e.encoding.get() == encoding; })) {
        return known->utf8;
    }
    Originals& o = originals();
    Ref info = call(o.codecs_lookup.get(), {encoding});
    Ref name = getattr(info.get(), LM_TEXT("name"));
    Ref encoder = getattr(info.get(), LM_TEXT("incrementalencoder"));
    EncodingSeen& e = encodings.replace();
    e.encoding = Ref::retain(encoding);
    e.utf8 = PyUnicode_CheckExact(name.get()) &&
             PyUnicode_CompareWithASCIIString(name.get(), "utf-8") == 0 &&
             encoder.get() == o.utf8_encoder.get();
    return e.utf8;
}

bool methods_plain(PyObject* obj, std::initializer_list<PyObject*> methods) {
    const Ref dict = dict_of(obj);
    return !dict || !has_any(dict.get(), methods);
}

bool prove_stream(PyObject* stream, ProvenStream& out) {
    Originals& o = originals();
    if (Py_TYPE(stream) != as_type(o.text_io) || !o.linesep) {
        return false;
    }
    // Any Exception on the way means "not proven".
    auto prove = [&]() -> bool {
        // Over a buffered writer, or straight over the file (the
        // interpreter's unbuffered standard streams, python -u).
        Ref buffer = getattr(stream, LM_TEXT("buffer"));
        Ref raw;
        if (Py_TYPE(buffer.get()) == as_type(o.buffered_writer)) {
            out.buffer = buffer;
            raw = getattr(buffer.get(), LM_TEXT("raw"));
            if (!methods_plain(buffer.get(),
                               {LM_TEXT("seek"), LM_TEXT("tell"), LM_TEXT("write"), LM_TEXT("flush")})) {
                return false;
            }
        } else {
            raw = buffer;
        }
        if (Py_TYPE(raw.get()) != as_type(o.file_io) ||
            !methods_plain(stream, {LM_TEXT("seek"), LM_TEXT("tell"), LM_TEXT("write"), LM_TEXT("flush")}) ||
            !methods_plain(raw.get(), {LM_TEXT("seek"), LM_TEXT("tell"), LM_TEXT("write"),
                                       LM_TEXT("seekable"), LM_TEXT("fileno")})) {
            return false;
        }
        Ref closed = getattr(raw.get(), LM_TEXT("closed"));
        if (closed.get() != Py_False) {
            return false;
        }
        Ref encoding = getattr(stream, LM_TEXT("encoding"));
        Ref errors = getattr(stream, LM_TEXT("errors"));
        if (!stateless_encoding(encoding.get()) || !native_errors(errors.get())) {
            return false;
        }
        if (!raw_descriptor(raw.get(), out.fd, out.regular)) {
            return false;
        }
        out.stream = Ref::retain(stream);
        out.raw = raw;
        out.errors = errors;
        return true;
    };
    bool proven = false;
    except_exception([&] { proven = prove(); });
    return proven;
}

namespace {

// A small write to a regular file is a copy into the page cache: it is made
// with the interpreter lock held, so that threads logging at once do not
// hand the lock over around every line. Anything else releases it.
constexpr std::size_t kHeldWrite = 4096;

}  // namespace

bool write_line(const ProvenStream& p, PyObject* line, bool translate) {
    Ref text = Ref::retain(line);
    Originals& o = originals();
    if (translate && PyUnicode_CompareWithASCIIString(o.linesep.get(), "\n") != 0) {
        text = Ref::steal(PyUnicode_Replace(text.get(), LM_TEXT("\n"), o.linesep.get(), -1));
    }
    const char* errors = PyUnicode_AsUTF8(p.errors.get());
    if (errors == nullptr) {
        raise_current();
    }
    Ref data;
    if (!except_exception([&] {
            data = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", errors));
        })) {
        return false;  // the stream's write raises what its encoder raises
    }
    const char* at = PyBytes_AS_STRING(data.get());
    std::size_t left = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
    const bool hold = p.regular && left <= kHeldWrite;
    bool wrote = false;
    while (left > 0) {
        int error = 0;
        const std::ptrdiff_t n = write_once(p.fd, at, left, !hold, error);
        if (n < 0) {
            if (interrupted(error)) {
                if (PyErr_CheckSignals() < 0) {
                    raise_current();
                }
                continue;
            }
            if (!wrote) {
                return false;  // the stream makes the call again and raises its own error
            }
            if (p.buffer) {
                Ref rest = Ref::steal(
                    PyBytes_FromStringAndSize(at, static_cast<Py_ssize_t>(left)));
                call_method(p.buffer.get(), LM_TEXT("write"), {rest.get()});
                call_method(p.buffer.get(), LM_TEXT("flush"));
                return true;
            }
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            raise_current();
        }
        wrote = wrote || n > 0;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool seek_end(const ProvenStream& p, Ref& size) {
    if (!p.regular) {
        return false;
    }
    int error = 0;
    const std::int64_t at = seek_to_end(p.fd, error);
    if (at < 0) {
        return false;
    }
    size = Ref::steal(PyLong_FromLongLong(at));
    return true;
}

}  // namespace lm::logger::direct_road
