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
#include "logger/direct_road/conditions.hpp"

#include <cerrno>
#include <cstring>

#include "core/flow.hpp"
#include "core/held.hpp"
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
// its instance dict, which the proof holds, names the object (no other dict
// takes its address), so the fstat runs once per file object. What the
// descriptor is may change under the object (os.dup2): the write asks
// again before each line it makes with the lock held (write_holds_lock).
struct RawSeen {
    Compared<> dict{};
    Proof proof;  // the FileIO's attributes
    int fd = -1;
    bool regular = false;
    bool pipe = false;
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

bool raw_descriptor(PyObject* raw, int& fd, bool& regular, bool& pipe) {
    const Ref dict = dict_of(raw);
    if (!dict) {
        return false;
    }
    Raws& raws = process_state<Raws>();
    if (const RawSeen* known = raws.find(
            [&](RawSeen& r) { return r.fd >= 0 && r.dict.is(dict.get()) && r.proof.still(); })) {
        fd = known->fd;
        regular = known->regular;
        pipe = known->pipe;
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
    // Where the descriptor is read in place on later records, the field
    // read must be the one fileno() answers.
    int in_place = -1;
    if (file_descriptor_in_place(raw, in_place) && in_place != value) {
        return false;
    }
    // os.fstat: the C library's own fstat is a newer symbol than the
    // oldest systems the module is built for have. Only the interpreter's
    // own: a replacement would see a call the stream never makes.
    Ref fstat = getattr(originals().os.get(), LM_TEXT("fstat"));
    if (!PyCFunction_Check(fstat.get())) {
        return false;
    }
    Ref status = call(fstat.get(), {number.get()});
    Ref mode = getattr(status.get(), LM_TEXT("st_mode"));
    const unsigned long bits = PyLong_AsUnsignedLong(mode.get());
    if (bits == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        raise_current();
    }
    const DescriptorKind kind = kind_from_mode(bits);
    RawSeen& r = raws.replace();
    r.dict = Compared<>(dict.get());
    r.proof.clear();
    r.proof.add(dict.get());
    r.fd = static_cast<int>(value);
    r.regular = kind.regular;
    r.pipe = kind.pipe;
    fd = r.fd;
    regular = r.regular;
    pipe = r.pipe;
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

namespace {

// The attributes a proof reads on every record, through their descriptors.
struct StreamFields {
    Field buffer, encoding, errors;  // TextIOWrapper
    Field raw;                       // BufferedWriter
    Field closed;                    // FileIO
    bool ready = false;
    bool usable = false;
};

const StreamFields& stream_fields() {
    StreamFields& f = process_state<StreamFields>();
    if (!f.ready) {
        Originals& o = originals();
        f.ready = true;
        f.usable = f.buffer.take(as_type(o.text_io), "buffer") &&
                   f.encoding.take(as_type(o.text_io), "encoding") &&
                   f.errors.take(as_type(o.text_io), "errors") &&
                   f.raw.take(as_type(o.buffered_writer), "raw") &&
                   f.closed.take(as_type(o.file_io), "closed");
    }
    return f;
}

// What a stream was proved to be. The three objects' instance dicts, which
// the proof holds, name the objects (no other dict takes their addresses),
// and the proof says that no method was set on them since; the rest of
// what was proved, what the stream's own state answers, is read again on
// every record.
struct ProofSeen {
    Compared<> stream{};
    Compared<> buffer{};  // null over the file itself
    Compared<> raw{};
    Compared<> stream_dict{}, buffer_dict{}, raw_dict{};
    Proof proof;
    Ref encoding, errors;  // as proved; held, so that identity means the same text
    int fd = -1;
    bool regular = false;
    bool pipe = false;
    bool file_dict_plain = false;
};
struct Proofs : RoundRobin<ProofSeen, 4> {};

// obj's instance dict is `dict`.
bool has_dict(PyObject* obj, const Compared<>& dict) {
    PyObject* now = instance_dict_in_place(obj);
    return now != nullptr && dict.is(now);
}

// The whole proof, read through getattr.
bool prove_anew(PyObject* stream, ProvenStream& out) {
    // Held from here: what the proof calls (a codec search function) may
    // let go of the caller's reference.
    out.stream = Ref::retain(stream);
    Originals& o = originals();
    // Over a buffered writer, or straight over the file (the interpreter's
    // unbuffered standard streams, python -u).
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
    if (!raw_descriptor(raw.get(), out.fd, out.regular, out.pipe)) {
        return false;
    }
    out.raw = raw;
    out.errors = errors;
    out.file_dict_plain = methods_plain(raw.get(), {LM_TEXT("flush"), LM_TEXT("__IOBase_closed")});
    return true;
}

void remember(const ProvenStream& p) {
    const Ref stream_dict = dict_of(p.stream.get());
    const Ref raw_dict = dict_of(p.raw.get());
    const Ref buffer_dict = p.buffer ? dict_of(p.buffer.get()) : Ref{};
    const StreamFields& f = stream_fields();
    if (!f.usable || !stream_dict || !raw_dict || (p.buffer && !buffer_dict)) {
        return;
    }
    ProofSeen& r = process_state<Proofs>().replace();
    r.proof.clear();
    r.stream = Compared<>(p.stream.get());
    r.buffer = Compared<>(p.buffer ? p.buffer.get() : nullptr);
    r.raw = Compared<>(p.raw.get());
    r.stream_dict = Compared<>(stream_dict.get());
    r.buffer_dict = Compared<>(buffer_dict.get());
    r.raw_dict = Compared<>(raw_dict.get());
    r.proof.add(stream_dict.get());
    if (buffer_dict) {
        r.proof.add(buffer_dict.get());
    }
    r.proof.add(raw_dict.get());
    r.encoding = f.encoding.read(p.stream.get());
    r.errors = p.errors;
    r.fd = p.fd;
    r.regular = p.regular;
    r.pipe = p.pipe;
    r.file_dict_plain = p.file_dict_plain;
}

// The layers' fields read through their descriptors, for a stream whose
// layout is not known; `held` keeps what was read. False where the
// descriptors are not usable.
struct ReadLayers {
    Ref buffer, raw, encoding, errors;
};
bool layers_through_descriptors(PyObject* stream, const ProofSeen& known, TextLayers& l, ReadLayers& held) {
    const StreamFields& f = stream_fields();
    if (!f.usable) {
        return false;
    }
    held.buffer = f.buffer.read(stream);
    l.buffer = held.buffer.get();
    if (!known.buffer.is(nullptr) && known.buffer.is(l.buffer)) {
        held.raw = f.raw.read(l.buffer);
        l.raw = held.raw.get();
    }
    held.encoding = f.encoding.read(stream);
    held.errors = f.errors.read(stream);
    l.encoding = held.encoding.get();
    l.errors = held.errors.get();
    return true;
}

// The file is open: its descriptor, read in place, is the one proved (a
// file opened again in place, its __init__ called anew, is proved anew),
// or its `closed` answers False.
bool still_open(PyObject* raw, const TextLayers& l, const ProofSeen& known) {
    if (l.file_read) {
        return l.fd == known.fd;
    }
    const StreamFields& f = stream_fields();
    return f.usable && f.closed.read(raw).get() == Py_False;
}

// What the layers answer now is what was proved: out is then the proof.
bool layers_hold(PyObject* stream, const ProofSeen& known, const TextLayers& l, ProvenStream& out) {
    PyObject* raw = l.buffer;
    if (!known.buffer.is(nullptr)) {
        if (!known.buffer.is(l.buffer) || !has_dict(l.buffer, known.buffer_dict)) {
            return false;
        }
        raw = l.raw;
    }
    if (raw == nullptr || !known.raw.is(raw) || !has_dict(raw, known.raw_dict)) {
        return false;
    }
    if (!reread<Fact::stream_closed>(still_open(raw, l, known)) ||
        !reread<Fact::stream_encoding>(l.encoding != nullptr && l.encoding == known.encoding.get()) ||
        !reread<Fact::stream_errors>(l.errors != nullptr && l.errors == known.errors.get())) {
        return false;
    }
    out.stream = Ref::retain(stream);
    out.buffer = known.buffer.is(nullptr) ? Ref{} : Ref::retain(l.buffer);
    out.raw = Ref::retain(raw);
    out.errors = Ref::retain(l.errors);
    out.file_dict_plain = known.file_dict_plain;
    out.fd = known.fd;
    out.regular = known.regular;
    out.pipe = known.pipe;
    out.seeked = false;
    out.idle = l.idle;
    return true;
}

// The proof of a stream proved before, from what its objects answer now;
// false when it must be proved anew.
bool proved_before(PyObject* stream, ProvenStream& out) {
    ProofSeen* known = process_state<Proofs>().find([&](ProofSeen& r) {
        return r.stream.is(stream) && has_dict(stream, r.stream_dict) && r.proof.still();
    });
    if (known == nullptr) {
        return false;
    }
    // The layers' fields, read in place where their layout is known (held
    // by the stream, which the caller holds, while nothing runs), else
    // through their descriptors; only compared until the layers are found
    // to be the ones proved.
    TextLayers l;
    if (text_stream_layers(stream, l, known->file_dict_plain)) {
        return layers_hold(stream, *known, l, out);
    }
    ReadLayers held;
    return layers_through_descriptors(stream, *known, l, held) && layers_hold(stream, *known, l, out);
}

}  // namespace

bool prove_stream(PyObject* stream, ProvenStream& out) {
    Originals& o = originals();
    if (Py_TYPE(stream) != as_type(o.text_io) || !o.linesep) {
        return false;
    }
    // Any Exception on the way means "not proven".
    bool proven = false;
    except_exception([&] {
        if (proved_before(stream, out)) {
            proven = true;
            return;
        }
        out = ProvenStream{};
        proven = prove_anew(stream, out);
        if (proven) {
            remember(out);
        }
    });
    return proven;
}

namespace {

// A small write to a regular file is a copy into the page cache: it is made
// with the interpreter lock held, so that threads logging at once do not
// hand the lock over around every line. So is a write to a pipe that the
// system makes whole, when the pipe has room for it now: it then does not
// wait for the reader. Anything else releases the lock.
//
// What the proof found is asked again right before each such write, with
// the lock held and nothing run in between: the descriptor is still one
// the system can seek in (no pipe, socket or terminal), or still a pipe.
// The file handler's size test has just sought the file to its end, which
// answers the first.
// When it is not, this write releases the lock, and the kind is forgotten
// so that the next record finds out what the descriptor is now.
constexpr std::size_t kHeldWrite = 4096;

void forget_kind(const ProvenStream& p) {
    for (ProofSeen& r : process_state<Proofs>()) {
        if (r.stream.is(p.stream.get())) {
            r.stream = Compared<>(nullptr);
        }
    }
    for (RawSeen& r : process_state<Raws>()) {
        if (r.fd == p.fd) {
            r.fd = -1;
        }
    }
}

bool write_holds_lock(const ProvenStream& p, std::size_t size) {
    bool hold = false;
    bool same = true;
    if (p.regular) {
        // Sought to its end just now (the size test), or asked now.
        hold = size <= kHeldWrite && (p.seeked || (same = still_seekable(p.fd)));
    } else if (p.pipe && size <= whole_pipe_write()) {
        hold = (same = still_pipe(p.fd)) && pipe_has_room(p.fd);
    }
    if (!same) {
        forget_kind(p);
    }
    return hold;
}

}  // namespace

bool write_line(const ProvenStream& p, PyObject* line, bool translate) {
    Ref text = Ref::retain(line);
    Originals& o = originals();
    if (translate && PyUnicode_CompareWithASCIIString(o.linesep.get(), "\n") != 0) {
        text = Ref::steal(PyUnicode_Replace(text.get(), LM_TEXT("\n"), o.linesep.get(), -1));
    }
    // ASCII text is its own UTF-8, whatever the error handler: its bytes
    // are written as they are. Other text is encoded as the stream would.
    Ref data;
    const char* at = nullptr;
    std::size_t left = 0;
    if (PyUnicode_IS_ASCII(text.get())) {
        at = static_cast<const char*>(PyUnicode_DATA(text.get()));
        left = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text.get()));
    } else {
        const char* errors = PyUnicode_AsUTF8(p.errors.get());
        if (errors == nullptr) {
            raise_current();
        }
        if (!except_exception([&] {
                data = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", errors));
            })) {
            return false;  // the stream's write raises what its encoder raises
        }
        at = PyBytes_AS_STRING(data.get());
        left = static_cast<std::size_t>(PyBytes_GET_SIZE(data.get()));
    }
    return write_bytes(p, at, left);
}

bool write_bytes(const ProvenStream& p, const char* at, std::size_t left) {
    const bool hold = write_holds_lock(p, left);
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

bool seek_end(ProvenStream& p, std::int64_t& end) {
    if (!p.regular) {
        return false;
    }
    int error = 0;
    end = seek_to_end(p.fd, error);
    p.seeked = end >= 0;
    return p.seeked;
}

}  // namespace lm::logger::direct_road
