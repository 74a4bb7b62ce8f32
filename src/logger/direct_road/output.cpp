// Handlers: the handle, emit and flush of each planned handler, the file
// handler's size test, and callHandlers.
#include "logger/direct_road/output.hpp"
#include "logger/direct_road/builder.hpp"
#include "logger/direct_road/descriptor_write.hpp"
#include "logger/direct_road/text.hpp"

#include <utility>

#include "handler/emit_record.hpp"
#include "core/flow.hpp"
#include "core/held.hpp"
#include "core/state.hpp"

namespace lm::logger::direct_road {

namespace {

// The last stream found to be a standard one, while sys's dict is unchanged.
struct StandardSeen {
    Compared<> stream{};
    Proof proof;  // sys's dict
};

// sys.__stderr__ or sys.__stdout__: streams the interpreter opened itself,
// whose newline translation is the platform's os.linesep.
bool standard_stream(PyObject* stream) {
    StandardSeen& known = process_state<StandardSeen>();
    if (known.stream.is(stream) && known.proof.still()) {
        return true;  // sys holds it, so it is the object seen
    }
    PyObject* sys = PyModule_GetDict(originals().sys.get());
    if (dict_item(sys, LM_TEXT("__stderr__")) == stream || dict_item(sys, LM_TEXT("__stdout__")) == stream) {
        known.stream = Compared<>(stream);
        known.proof.clear();
        known.proof.add(sys);
        return true;
    }
    return false;
}

// stream.flush() of a stream proved just now: its flush is the class's own.
// Not called when it would find nothing to do (text_stream_idle).
void flush_proven(const ProvenStream& proven) {
    PyObject* stream = proven.stream.get();
    if (text_stream_idle(stream, proven.buffer ? proven.buffer.get() : proven.raw.get())) {
        return;
    }
    const Method& flush = originals().text_flush;
    if (flush && Py_TYPE(stream) == flush.type()) {
        flush.call(stream);
    } else {
        call_method(stream, LM_TEXT("flush"));
    }
}

// lock.acquire() or lock.release(); those of the plain RLock, whose
// instances have no attributes of their own, without their lookup, and
// done at once where they can be (take_lock_at_once).
void lock_call(PyObject* lock, PyObject* name) {
    const bool acquire = name == LM_TEXT("acquire");
    if (acquire ? take_lock_at_once(lock) : release_lock_at_once(lock)) {
        return;
    }
    const Originals& o = originals();
    const Method& method = acquire ? o.rlock_acquire : o.rlock_release;
    if (method && Py_TYPE(lock) == method.type()) {
        method.call(lock);
    } else {
        call_method(lock, name);
    }
}

// stream.flush(), so that nothing the stream holds is written after the
// line. False, with nothing raised, when it failed: the stream's own write
// and flush then run and meet the failure as they would.
bool pending_flushed(const ProvenStream& proven) {
    return except_exception([&] { flush_proven(proven); });
}

// ---- handlers ------------------------------------------------------------------------

// handler.<name>: the planned value while the handler holds as planned
// (reading it then has no effect), else a lookup.
Ref handler_attr(const HandlerPlan& h, PyObject* handler, const Borrowed<>& planned,
                 PyObject* name) {
    if (planned && handler_holds(h, handler)) {
        return Ref::retain(planned.get());
    }
    return getattr(handler, name);
}

// Handler.acquire / Handler.release: `if self.lock: self.lock.acquire()`.
// Returns the lock.
Ref handler_lock(const HandlerPlan& h, PyObject* handler, PyObject* method) {
    Ref lock = handler_attr(h, handler, h.lock, LM_TEXT("lock"));
    if (truthy(lock.get())) {
        lock_call(lock.get(), method);
    }
    return lock;
}

// The handler formats as planned: its line is the record's own.
bool formats_as_planned(const HandlerPlan& h, PyObject* handler) {
    return global_layer().still() && handler_holds(h, handler);
}

// Handler.format(record) for a handler that is still as planned, else the
// handler's own format() of the real record.
Ref format_line(Record& record, const HandlerPlan& h, PyObject* handler, PyObject* terminator,
                bool* built = nullptr) {
    if (formats_as_planned(h, handler)) {
        if (Ref line = record.line(h.format, terminator)) {
            if (built != nullptr) {
                *built = true;
            }
            return line;
        }
    }
    Ref msg = call_method(handler, LM_TEXT("format"), {record.materialize()});
    if (terminator == nullptr) {
        return msg;
    }
    return Ref::steal(PyNumber_Add(msg.get(), terminator));
}

// StreamHandler.emit(record), then its flush(). `held` is the lock that
// handle() acquired.
void stream_emit(Record& record, const HandlerPlan& h, PyObject* handler, PyObject* held) {
    auto emit = [&] {
        Ref stream = handler_attr(h, handler, h.stream, LM_TEXT("stream"));
        Ref terminator = handler_attr(h, handler, h.terminator, LM_TEXT("terminator"));
        // The interpreter's own standard streams, proved as open() makes
        // them, take the line straight to their descriptor once what they
        // hold is flushed; their newline translation is the platform's.
        // The line ending in "\n" goes there as the record's bytes when the
        // handler formats as planned; any other, and the line that the
        // stream's own write takes, is a str.
        const bool standard = standard_stream(stream.get());
        const bool text = PyUnicode_CheckExact(terminator.get()) && text_ready(terminator.get());
        const LineBytes* bytes =
            standard && text && is_newline(terminator.get()) && formats_as_planned(h, handler)
                ? record.line_bytes(h.format)
                : nullptr;
        Ref line;
        bool built = bytes != nullptr;
        if (bytes == nullptr) {
            if (text) {
                line = format_line(record, h, handler, terminator.get(), &built);
            } else {
                Ref msg = format_line(record, h, handler, nullptr);
                line = Ref::steal(PyNumber_Add(msg.get(), terminator.get()));
            }
        }
        ProvenStream proven;
        if (built && standard && (bytes != nullptr || PyUnicode_CheckExact(line.get())) &&
            prove_stream(stream.get(), proven) && pending_flushed(proven) &&
            (bytes != nullptr ? write_bytes(proven, bytes->data(), bytes->size())
                              : write_line(proven, line.get(), true))) {
            return;  // flushed by its write: StreamHandler.flush() has nothing to do
        }
        if (!line) {
            line = record.line(h.format, terminator.get());
        }
        call_method(stream.get(), LM_TEXT("write"), {line.get()});
        // self.flush(): `with self.lock:` around
        // `if self.stream and hasattr(self.stream, "flush"): self.stream.flush()`.
        // When that lock is the plain RLock that handle() holds, taking it
        // again only counts up and down: that pair is left out.
        auto flush = [&] {
            Ref current = handler_attr(h, handler, h.stream, LM_TEXT("stream"));
            if (truthy(current.get())) {
                Ref probed = handler_attr(h, handler, h.stream, LM_TEXT("stream"));
                Ref method;
                if (optional_attr(probed.get(), LM_TEXT("flush"), method)) {
                    Ref target = handler_attr(h, handler, h.stream, LM_TEXT("stream"));
                    call_method(target.get(), LM_TEXT("flush"));
                }
            }
        };
        Ref lock = handler_attr(h, handler, h.lock, LM_TEXT("lock"));
        if (lock.get() == held && held != nullptr && Py_TYPE(held) == originals().rlock) {
            flush();
        } else {
            handler_lock(h, handler, LM_TEXT("acquire"));
            try_finally(flush, [&] { handler_lock(h, handler, LM_TEXT("release")); });
        }
    };
    except_exception(
        emit, [&] { call_method(handler, LM_TEXT("handleError"), {record.materialize()}); },
        Reraise::recursion);
}

// ---- the file handler's size test ------------------------------------------------------

// The file handler's own _should_rollover: seek(0, 2) and tell() on the
// text stream, `size >= maxBytes`, any Exception answering "not full". On a
// stream exactly as _open_file makes it (a text layer over a buffered writer
// over a file, open, seekable, in UTF-8) the same answer costs less: the
// text layer's seek begins with its flush(), which is called here as it
// would call it, and what its seek and tell then measure, with nothing
// left buffered, is where the file's end is, which one seek of the raw
// file to its end answers. Empty when the method itself must answer.
Ref size_test(const HandlerPlan& h, PyObject* handler, ProvenStream& proven) {
    if (h.kind != Kind::file || h.own_size_test || !global_layer().still() || !global_layer().size_test ||
        !handler_holds(h, handler) || !h.stream) {
        return Ref{};
    }
    Ref stream = Ref::retain(h.stream.get());  // held by the handler's dict
    ProvenStream p;
    if (!prove_stream(stream.get(), p)) {
        return Ref{};
    }
    // A regular file is seekable: its seekable() could only say so.
    Ref seekable;
    if (!p.regular &&
        (!except_exception([&] { seekable = call_method(p.raw.get(), LM_TEXT("seekable")); }) ||
         seekable.get() != Py_True)) {
        return Ref{};  // a pipe or a terminal: its seek raises
    }
    // The text layer's seek(0, 2) first flushes; when that fails, the
    // method answers "not full" without measuring.
    if (!except_exception([&] { flush_proven(p); })) {
        return boolean(false);
    }
    Ref full;
    except_exception([&] {
        Ref size;
        if (!seek_end(p, size)) {
            Ref offset = integer(0);
            Ref from_end = integer(2);
            size = call_method(p.raw.get(), LM_TEXT("seek"), {offset.get(), from_end.get()});
            if (!PyLong_CheckExact(size.get())) {
                return;
            }
        }
        Ref limit = handler_attr(h, handler, h.max_bytes, LM_TEXT("maxBytes"));
        full = Ref::steal(PyObject_RichCompare(size.get(), limit.get(), Py_GE));
    });
    // Flushed just now, and nothing has run since: the line may go
    // straight to the descriptor.
    if (full.get() == Py_False) {
        proven = std::move(p);
    }
    return full;
}

// The file handler's emit, with the line made here.
class DirectText final : public handler::RecordText {
public:
    DirectText(Record& record, const HandlerPlan& h) : record_(record), plan_(h) {}
    Ref line(PyObject* handler) override { return format_line(record_, plan_, handler, LM_TEXT("\n")); }
    PyObject* record() override { return record_.materialize(); }
    Ref should_rollover(PyObject* handler) override {
        if (Ref full = size_test(plan_, handler, proven_)) {
            return full;
        }
        return handler::RecordText::should_rollover(handler);
    }
    // The stream _open_file made, flushed by the size test with nothing
    // run since: the line of a handler that formats as planned goes
    // straight to its descriptor, and flushes it. Its bytes are the
    // record's own, shared with the console; a line holding a lone
    // surrogate is encoded from its str with the stream's error handler.
    bool write(PyObject* handler, PyObject* stream, Ref& failed) override {
        if (!proven_.stream || stream != proven_.stream.get() || !formats_as_planned(plan_, handler)) {
            return false;
        }
        const LineBytes* bytes = record_.line_bytes(plan_.format);
        Ref line;
        if (bytes == nullptr) {
            line = record_.line(plan_.format, LM_TEXT("\n"));
            if (!line) {
                return false;
            }
        }
        bool written = false;
        bool returned = false;
        try_finally(
            [&] {
                written = bytes != nullptr ? write_bytes(proven_, bytes->data(), bytes->size())
                                           : write_line(proven_, line.get(), true);
                returned = true;
            },
            [&] {
                if (!returned) {
                    failed = line ? line : record_.line(plan_.format, LM_TEXT("\n"));
                }
            });
        return written;
    }
    // The planned stream and lock while the handler is as planned.
    Ref attribute(PyObject* handler, PyObject* name) override {
        if (name == LM_TEXT("stream")) {
            return handler_attr(plan_, handler, plan_.stream, name);
        }
        if (name == LM_TEXT("_lock")) {
            return handler_attr(plan_, handler, plan_.file_lock, name);
        }
        return handler::RecordText::attribute(handler, name);
    }

private:
    Record& record_;
    const HandlerPlan& plan_;
    ProvenStream proven_;
};

// Handler.handle(record) for a planned handler (its filters are empty).
void handle_direct(Record& record, const HandlerPlan& h, PyObject* handler) {
    Ref held = handler_lock(h, handler, LM_TEXT("acquire"));
    try_finally(
        [&] {
            if (h.kind == Kind::stream) {
                stream_emit(record, h, handler, truthy(held.get()) ? held.get() : nullptr);
            } else {
                DirectText text(record, h);
                handler::emit_record(handler, text);
            }
        },
        [&] { handler_lock(h, handler, LM_TEXT("release")); });
}

// `if record.levelno >= hdlr.level: hdlr.handle(record)` on the real record.
void handle_ordinary(PyObject* record, PyObject* handler) {
    Ref levelno = getattr(record, LM_TEXT("levelno"));
    Ref level = getattr(handler, LM_TEXT("level"));
    if (compare(levelno.get(), level.get(), Py_GE)) {
        call_method(handler, LM_TEXT("handle"), {record});
    }
}

}  // namespace

// Logger.handle(record) -> callHandlers(record) for a planned logger.
void call_handlers(Record& record, const Plan& plan, PyObject* logger, PyObject* level) {
    Ref handlers = Ref::retain(plan.handlers.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
        Ref handler = Ref::retain(PyList_GET_ITEM(handlers.get(), i));
        const HandlerPlan* h = i < plan.count ? &plan.handler[i] : nullptr;
        // Asked again by its format(), once code may have run.
        if (h != nullptr && global_layer().still() && handler_holds(*h, handler.get())) {
            if (compare(level, h->level.get(), Py_GE)) {
                handle_direct(record, *h, handler.get());
            }
        } else {
            handle_ordinary(record.materialize(), handler.get());
        }
    }
    // `if not c.propagate: c = None else: c = c.parent`, and on up.
    const Ref dict_held = dict_of(logger);
    PyObject* dict = dict_held.get();
    if (dict != nullptr && plan.dict.is(dict) && plan_still(plan.handler[0], plan.logger_part)) {
        return;  // propagate is still false
    }
    Ref c = Ref::retain(logger);
    while (truthy(getattr(c.get(), LM_TEXT("propagate")).get())) {
        c = getattr(c.get(), LM_TEXT("parent"));
        if (!truthy(c.get())) {
            break;
        }
        Ref parents = getattr(c.get(), LM_TEXT("handlers"));
        for_each(parents.get(), [&](const Ref& handler) {
            handle_ordinary(record.materialize(), handler.get());
        });
    }
}

}  // namespace lm::logger::direct_road
