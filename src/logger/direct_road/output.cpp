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
#include "core/hints.hpp"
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

// ---- the check of a planned handler, once per emission -------------------------------

// That the global layer still holds and the handler is as planned
// (handler_holds), found once as its emission begins and kept until
// something may have run Python code or let another thread run: every
// call out to Python, a lock that may be waited for, a write or flush that
// releases the interpreter lock. Each such place forgets it before it
// calls out, so that an exception thrown there leaves it forgotten too.
//
// What runs between a check and a read that trusts it is C code of the
// interpreter's own exact types (dicts with str keys, the proven io
// layers' getters, a lock taken at once), which runs no Python code, lets
// no thread in, and allocates no object the cyclic collector tracks: on
// 3.11 the collector runs at such an allocation and may run finalizers; on
// 3.12 and later it waits for the eval breaker, which only Python code or
// a released interpreter lock reaches. References let go of in between
// are to objects the handler or the interpreter still holds, so no
// finalizer runs. A getattr of the handler, which may raise, forgets it.
class Checked {
public:
    Checked(const HandlerPlan& h, PyObject* handler, bool held)
        : plan_(h), handler_(handler), held_(held) {}
    bool holds() { return held_ || check(); }
    // Only the handler's own attributes are to be read (its lock, by
    // Handler.release): the handler itself as planned is enough.
    bool itself_holds() { return held_ || handler_itself_holds(plan_, handler_); }
    void code_may_run() { held_ = false; }

private:
    LM_NOINLINE bool check() {
        held_ = global_layer().still() && handler_holds(plan_, handler_);
        return held_;
    }

    const HandlerPlan& plan_;
    PyObject* handler_;
    bool held_;
};

// stream.flush() of a stream proved just now: its flush is the class's own.
// Not called when it would find nothing to do (text_stream_idle, or what
// it answered as the stream was proved, with nothing run since).
void flush_proven(const ProvenStream& proven, Checked& checked) {
    PyObject* stream = proven.stream.get();
    if (proven.idle ||
        text_stream_idle(stream, proven.buffer ? proven.buffer.get() : proven.raw.get(),
                         proven.file_dict_plain)) {
        return;
    }
    checked.code_may_run();  // the write releases the interpreter lock
    const Method& flush = originals().text_flush;
    if (flush && Py_TYPE(stream) == flush.type()) {
        flush.call(stream);
    } else {
        call_method(stream, LM_TEXT("flush"));
    }
}

// lock.acquire() (`acquire`) or lock.release() by its method: those of the
// plain RLock, whose instances have no attributes of their own, without
// their lookup.
void lock_method(PyObject* lock, bool acquire, Checked& checked) {
    checked.code_may_run();  // may wait with the interpreter lock released
    const Originals& o = originals();
    const Method& method = acquire ? o.rlock_acquire : o.rlock_release;
    if (method && Py_TYPE(lock) == method.type()) {
        method.call(lock);
    } else {
        call_method(lock, acquire ? LM_TEXT("acquire") : LM_TEXT("release"));
    }
}

// lock_call_if_true() of a lock that is not done at once.
LM_NOINLINE bool lock_refused(PyObject* lock, bool acquire, Checked& checked) {
    if (Py_TYPE(lock) != originals().rlock) {
        checked.code_may_run();  // its truth may be Python code
    }
    if (!truthy(lock)) {
        return false;
    }
    lock_method(lock, acquire, checked);
    return true;
}

// `if lock: lock.acquire()` (or release()); returns the lock's truth. A
// lock taken or released at once is one of the threading module's, true
// without asking: that is tried first, and the truth asked only of a lock
// it refuses.
inline bool lock_call_if_true(PyObject* lock, bool acquire, Checked& checked) {
    if (acquire ? take_lock_at_once(lock) : release_lock_at_once(lock)) {
        return true;
    }
    return lock_refused(lock, acquire, checked);
}

// stream.flush(), so that nothing the stream holds is written after the
// line. False, with nothing raised, when it failed: the stream's own write
// and flush then run and meet the failure as they would.
bool pending_flushed(const ProvenStream& proven, Checked& checked) {
    return except_exception([&] { flush_proven(proven, checked); });
}

// ---- handlers ------------------------------------------------------------------------

// handler.<name>: the planned value while the handler holds as planned
// (reading it then has no effect), else a lookup.
LM_NOINLINE Ref handler_lookup(Checked& checked, PyObject* handler, PyObject* name) {
    checked.code_may_run();
    return getattr(handler, name);
}
inline Ref handler_attr(Checked& checked, PyObject* handler, const Borrowed<>& planned,
                        PyObject* name) {
    if (planned && checked.holds()) {
        return Ref::retain(planned.get());
    }
    return handler_lookup(checked, handler, name);
}

// Handler.acquire / Handler.release (`acquire`): `if self.lock:
// self.lock.acquire()`. Returns the lock; `truth`, when given, is set to
// its truth.
Ref handler_lock(const HandlerPlan& h, PyObject* handler, bool acquire, Checked& checked,
                 bool* truth = nullptr) {
    Ref lock = handler_attr(checked, handler, h.lock, LM_TEXT("lock"));
    const bool taken = lock.get() != Py_None && lock_call_if_true(lock.get(), acquire, checked);
    if (truth != nullptr) {
        *truth = taken;
    }
    return lock;
}
// Handler.release(): `if self.lock: self.lock.release()`, once the emission
// is over: the planned lock while the handler itself is as planned.
void handler_release(const HandlerPlan& h, PyObject* handler, Checked& checked) {
    Ref lock = h.lock && checked.itself_holds() ? Ref::retain(h.lock.get())
                                                : handler_lookup(checked, handler, LM_TEXT("lock"));
    if (lock.get() != Py_None) {
        lock_call_if_true(lock.get(), false, checked);
    }
}
// The same, by the method's name.
Ref handler_lock(const HandlerPlan& h, PyObject* handler, PyObject* method, Checked& checked) {
    return handler_lock(h, handler, method == LM_TEXT("acquire"), checked);
}

// The handler formats as planned: its line is the record's own.
bool formats_as_planned(Checked& checked) {
    return checked.holds();
}

// Handler.format(record) for a handler that is still as planned, else the
// handler's own format() of the real record. Making the line may run
// Python code (os.path.basename of a new file name).
Ref format_line(Record& record, const HandlerPlan& h, PyObject* handler, PyObject* terminator,
                Checked& checked, bool* built = nullptr) {
    const bool planned = formats_as_planned(checked);
    checked.code_may_run();
    if (planned) {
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
void stream_emit(Record& record, const HandlerPlan& h, PyObject* handler, PyObject* held,
                 Checked& checked) {
    auto emit = [&] {
        Ref stream = handler_attr(checked, handler, h.stream, LM_TEXT("stream"));
        Ref terminator = handler_attr(checked, handler, h.terminator, LM_TEXT("terminator"));
        // The interpreter's own standard streams, proved as open() makes
        // them, take the line straight to their descriptor once what they
        // hold is flushed; their newline translation is the platform's.
        // The line ending in "\n" goes there as the record's bytes when the
        // handler formats as planned; any other, and the line that the
        // stream's own write takes, is a str.
        const bool standard = standard_stream(stream.get());
        const bool text = PyUnicode_CheckExact(terminator.get()) && text_ready(terminator.get());
        const bool direct =
            standard && text && is_newline(terminator.get()) && formats_as_planned(checked);
        const LineBytes* bytes = nullptr;
        if (direct) {
            checked.code_may_run();  // the line's making, and all that follows
            bytes = record.line_bytes(h.format);
        }
        Ref line;
        bool built = bytes != nullptr;
        if (bytes == nullptr) {
            if (text) {
                line = format_line(record, h, handler, terminator.get(), checked, &built);
            } else {
                Ref msg = format_line(record, h, handler, nullptr, checked);
                line = Ref::steal(PyNumber_Add(msg.get(), terminator.get()));
            }
        }
        ProvenStream proven;
        if (built && standard && (bytes != nullptr || PyUnicode_CheckExact(line.get())) &&
            prove_stream(stream.get(), proven) && pending_flushed(proven, checked) &&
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
        // Each call here is a call out to the stream's Python code, or to
        // a C method of an unproven stream.
        auto flush = [&] {
            Ref current = handler_attr(checked, handler, h.stream, LM_TEXT("stream"));
            checked.code_may_run();
            if (truthy(current.get())) {
                Ref probed = handler_attr(checked, handler, h.stream, LM_TEXT("stream"));
                Ref method;
                checked.code_may_run();
                if (optional_attr(probed.get(), LM_TEXT("flush"), method)) {
                    Ref target = handler_attr(checked, handler, h.stream, LM_TEXT("stream"));
                    checked.code_may_run();
                    call_method(target.get(), LM_TEXT("flush"));
                }
            }
        };
        Ref lock = handler_attr(checked, handler, h.lock, LM_TEXT("lock"));
        if (lock.get() == held && held != nullptr && Py_TYPE(held) == originals().rlock) {
            flush();
        } else {
            handler_lock(h, handler, LM_TEXT("acquire"), checked);
            try_finally(flush, [&] { handler_lock(h, handler, LM_TEXT("release"), checked); });
        }
    };
    except_exception(
        emit,
        [&] {
            checked.code_may_run();
            call_method(handler, LM_TEXT("handleError"), {record.materialize()});
        },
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
//
// `p` is the stream proved, flushed and measured when the answer is "not
// full", and empty when that answer was reached without its flush done.
Ref measure_size(const HandlerPlan& h, PyObject* handler, ProvenStream& p, Checked& checked) {
    if (h.kind != Kind::file || h.own_size_test || !checked.holds() || !global_layer().size_test ||
        !h.stream) {
        return Ref{};
    }
    // Held by the handler's dict, and from the proof on by the proof.
    if (!prove_stream(h.stream.get(), p)) {
        return Ref{};
    }
    // A regular file is seekable: its seekable() could only say so.
    Ref seekable;
    if (!p.regular &&
        (!except_exception([&] {
             checked.code_may_run();
             p.idle = false;  // what its seekable() runs may write to it
             seekable = call_method(p.raw.get(), LM_TEXT("seekable"));
         }) ||
         seekable.get() != Py_True)) {
        return Ref{};  // a pipe or a terminal: its seek raises
    }
    // The text layer's seek(0, 2) first flushes; when that fails, the
    // method answers "not full" without measuring.
    if (!except_exception([&] { flush_proven(p, checked); })) {
        p = ProvenStream{};  // what it holds goes before the line: the stream's own write
        return boolean(false);
    }
    Ref full;
    except_exception([&] {
        Ref size;
        std::int64_t end = 0;
        const bool measured = seek_end(p, end);
        if (!measured) {
            checked.code_may_run();
            Ref offset = integer(0);
            Ref from_end = integer(2);
            size = call_method(p.raw.get(), LM_TEXT("seek"), {offset.get(), from_end.get()});
            if (!PyLong_CheckExact(size.get())) {
                return;
            }
        }
        // Read after the seek: where that may run code, the write asks the
        // descriptor's kind again.
        const bool quiet = checked.holds();
        Ref limit = handler_attr(checked, handler, h.max_bytes, LM_TEXT("maxBytes"));
        if (!quiet) {
            p.seeked = false;
        }
        if (measured && PyLong_CheckExact(limit.get())) {
            // `size >= maxBytes` of two ints, without making the size's int
            long long bound = 0;
            int overflow = 0;
            if (!compact_int(limit.get(), bound)) {
                bound = PyLong_AsLongLongAndOverflow(limit.get(), &overflow);
            }
            full = boolean(overflow < 0 || (overflow == 0 && end >= bound));
            return;
        }
        if (measured) {
            size = Ref::steal(PyLong_FromLongLong(end));
        }
        if (!PyLong_CheckExact(limit.get())) {
            checked.code_may_run();  // its comparison may be Python code
            p.seeked = false;
        }
        full = Ref::steal(PyObject_RichCompare(size.get(), limit.get(), Py_GE));
    });
    return full;
}

// The size test, proving the stream into `proven`, which holds it after a
// "not full": flushed just now, and nothing has run since, so that the
// line may go straight to the descriptor. Empty otherwise.
Ref size_test(const HandlerPlan& h, PyObject* handler, ProvenStream& proven, Checked& checked) {
    Ref full = measure_size(h, handler, proven, checked);
    if (full.get() == Py_False) {
        proven.idle = false;  // what it answered is not asked again
    } else {
        proven = ProvenStream{};
    }
    return full;
}

// The file handler's emit, with the line made here.
class DirectText final : public handler::RecordText {
public:
    DirectText(Record& record, const HandlerPlan& h, Checked& checked)
        : record_(record), plan_(h), checked_(checked) {}
    Ref line(PyObject* handler) override {
        return format_line(record_, plan_, handler, LM_TEXT("\n"), checked_);
    }
    PyObject* record() override {
        checked_.code_may_run();  // makeRecord
        return record_.materialize();
    }
    Ref should_rollover(PyObject* handler) override {
        if (Ref full = size_test(plan_, handler, proven_, checked_)) {
            return full;
        }
        checked_.code_may_run();
        return handler::RecordText::should_rollover(handler);
    }
    void code_may_run() override { checked_.code_may_run(); }
    // The stream _open_file made, flushed by the size test with nothing
    // run since: the line of a handler that formats as planned goes
    // straight to its descriptor, and flushes it. Its bytes are the
    // record's own, shared with the console; a line holding a lone
    // surrogate is encoded from its str with the stream's error handler.
    bool write(PyObject*, PyObject* stream, Ref& failed) override {
        if (!proven_.stream || stream != proven_.stream.get()) {
            // Its truth, just asked, may have been Python code.
            checked_.code_may_run();
            return false;
        }
        const bool planned = formats_as_planned(checked_);
        checked_.code_may_run();  // the line's making, and the write
        if (!planned) {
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
    Ref stream(PyObject* handler) override {
        return handler_attr(checked_, handler, plan_.stream, LM_TEXT("stream"));
    }
    Ref lock(PyObject* handler) override {
        return handler_attr(checked_, handler, plan_.file_lock, LM_TEXT("_lock"));
    }

private:
    Record& record_;
    const HandlerPlan& plan_;
    Checked& checked_;
    ProvenStream proven_;
};

// Handler.handle(record) for a planned handler (its filters are empty);
// `held` when it was found as planned with nothing run since.
void handle_direct(Record& record, const HandlerPlan& h, PyObject* handler, bool held_check) {
    Checked checked(h, handler, held_check);
    bool truth = false;
    Ref held = handler_lock(h, handler, true, checked, &truth);
    try_finally(
        [&] {
            if (h.kind == Kind::stream) {
                stream_emit(record, h, handler, truth ? held.get() : nullptr, checked);
            } else {
                DirectText text(record, h, checked);
                try_finally([&] { handler::emit_record(handler, text); },
                            [&] { checked.code_may_run(); });
            }
        },
        [&] {
            checked.code_may_run();  // the emission
            if (!originals().handle_enters_lock) {
                handler_release(h, handler, checked);
            } else if (held.get() != Py_None) {
                lock_call_if_true(held.get(), false, checked);  // the lock it took
            }
        });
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
void call_handlers(Record& record, const Plan& plan, PyObject* logger, PyObject* level,
                   bool quiet) {
    Ref handlers = Ref::retain(plan.handlers.get());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
        Ref handler = Ref::retain(PyList_GET_ITEM(handlers.get(), i));
        const HandlerPlan* h = i < plan.count ? &plan.handler[i] : nullptr;
        // The first one, when quiet, was found as planned with the plan;
        // every later one after the handlers before it may have run code.
        // Asked again by its format(), once code may have run.
        if (h != nullptr && ((i == 0 && quiet) ||
                             (global_layer().still() && handler_holds(*h, handler.get())))) {
            // The planned level is an exact int: against another, the
            // comparison runs no Python code, and the check still holds.
            if (compare(level, h->level.get(), Py_GE)) {
                handle_direct(record, *h, handler.get(), PyLong_CheckExact(level));
            }
        } else {
            handle_ordinary(record.materialize(), handler.get());
        }
    }
    // `if not c.propagate: c = None else: c = c.parent`, and on up.
    // The logger's dict is compared where the logger keeps it, as the plan
    // read it.
    PyObject* dict = instance_dict_in_place(logger);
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
