// WindowsSafeRotatingFileHandler: construction, the active file's stream,
// emit and close.
#include "core/flow.hpp"
#include "core/py.hpp"
#include "core/recursion.hpp"
#include "handler/discard.hpp"
#include "handler/emit_record.hpp"
#include "handler/failure.hpp"
#include "handler/fork.hpp"
#include "handler/handler.hpp"
#include "handler/lock_holders.hpp"

namespace lm::handler {

namespace {

LM_PARAMS(InitParams, self, filename, maxBytes, backupCount, encoding);
LM_PARAMS(EmitParams, self, record);

Ref stream_of(PyObject* self) { return getattr(self, LM_TEXT("stream")); }

// __init__(self, filename, maxBytes=10485760, backupCount=50, encoding="utf-8")
Ref init(Args& args) {
    PyObject* self = args.self();
    call_method(super_of(args).get(), LM_TEXT("__init__"));

    // Fixed once, against the current directory of construction.
    Ref path = os_path();
    Ref absolute = call_method(path.get(), LM_TEXT("abspath"), {args[InitParams::filename]});
    setattr(self, LM_TEXT("baseFilename"), absolute.get());
    setattr(self, LM_TEXT("maxBytes"), args[InitParams::maxBytes]);
    setattr(self, LM_TEXT("backupCount"), args[InitParams::backupCount]);
    setattr(self, LM_TEXT("encoding"), args[InitParams::encoding]);
    setattr(self, LM_TEXT("stream"), Py_None);
    Ref threading = module_global(LM_TEXT("threading"));
    Ref lock = call_method(threading.get(), LM_TEXT("Lock"));
    setattr(self, LM_TEXT("_lock"), lock.get());
    register_for_fork(self);

    call_method(self, LM_TEXT("_open_file"));
    return none();
}

// Opens the active file for appending, creating its directory first. A
// failure leaves the stream None, and the next emit tries again. The first
// failure of a streak is reported on stderr; the streak ends with the next
// open that works.
Ref open_file(Args& args) {
    PyObject* self = args.self();
    auto open_active = [&] {
        Ref os = module_global(LM_TEXT("os"));
        Ref path = os_path();
        Ref filename = getattr(self, LM_TEXT("baseFilename"));
        Ref directory = call_method(path.get(), LM_TEXT("dirname"), {filename.get()});
        Ref makedirs = getattr(os.get(), LM_TEXT("makedirs"));
        call(makedirs.get(), {directory.get()}, {Kw{LM_TEXT("exist_ok"), Py_True}});

        Ref open = module_global(LM_TEXT("open"));
        Ref encoding = getattr(self, LM_TEXT("encoding"));
        Ref stream = call(open.get(), {filename.get(), LM_TEXT("a")},
                          {Kw{LM_TEXT("encoding"), encoding.get()}});
        setattr(self, LM_TEXT("stream"), stream.get());
        Ref failing;
        if (optional_attr(self, LM_TEXT("_open_failing"), failing) && truthy(failing.get())) {
            setattr(self, LM_TEXT("_open_failing"), Py_False);
        }
    };
    except_exception(open_active, [&](const Caught& e) {
        setattr(self, LM_TEXT("stream"), Py_None);
        Ref failing;
        if (optional_attr(self, LM_TEXT("_open_failing"), failing) && truthy(failing.get())) {
            return;  // reported when the streak began
        }
        setattr(self, LM_TEXT("_open_failing"), Py_True);
        Ref filename = getattr(self, LM_TEXT("baseFilename"));
        Ref shown = format(filename.get());
        Ref reason = str(e.value());
        Ref line = concat({LM_TEXT("[Logger] 파일 열기 실패: "), shown.get(), LM_TEXT(", 오류: "),
                           reason.get()});
        print_to_stderr(line.get());
    });
    return none();
}

// Flushes and closes the stream, if one is open, and forgets it. Errors of
// the flush or the close are dropped: the stream is given up either way.
Ref close_file(Args& args) {
    PyObject* self = args.self();
    Ref stream = stream_of(self);
    if (!truthy(stream.get())) {
        return none();
    }
    except_exception([&] {
        call_method(stream.get(), LM_TEXT("flush"));
        call_method(stream.get(), LM_TEXT("close"));
    });
    setattr(self, LM_TEXT("stream"), Py_None);
    return none();
}

// A record as emit() receives it: formatted by the handler's format().
class FormattedRecord final : public RecordText {
public:
    explicit FormattedRecord(PyObject* record) : record_(record) {}
    Ref line(PyObject* handler) override {
        Ref msg = call_method(handler, LM_TEXT("format"), {record_});
        return Ref::steal(PyNumber_Add(msg.get(), LM_TEXT("\n")));
    }
    PyObject* record() override { return record_; }

private:
    PyObject* record_;
};

// Writes one record: rolls the file over first when it is full, reopens a
// file that is closed, then formats, writes and flushes the record.
Ref emit(Args& args) {
    FormattedRecord text(args[EmitParams::record]);
    emit_record(args.self(), text);
    return none();
}

constexpr const char* kSelf[] = {"self"};

}  // namespace

Ref RecordText::should_rollover(PyObject* handler) {
    return call_method(handler, LM_TEXT("_should_rollover"));
}

bool RecordText::write(PyObject*, PyObject*, Ref&) { return false; }

Ref RecordText::stream(PyObject* handler) { return stream_of(handler); }

Ref RecordText::lock(PyObject* handler) { return getattr(handler, LM_TEXT("_lock")); }

void RecordText::code_may_run() {}

namespace {

// A record that a nested emit left with the holder of the lock.
class DeferredText final : public RecordText {
public:
    explicit DeferredText(Deferred& deferred) : deferred_(deferred) {}
    Ref line(PyObject*) override { return deferred_.line; }
    PyObject* record() override { return deferred_.record.get(); }

private:
    Deferred& deferred_;
};

// handleError(record) for the Exception being raised, as the exception
// being handled. The record is asked for only then: the direct road makes
// it on demand, which needs the error indicator clear.
// Inside the except block of an emit.
void report_to_handle_error(PyObject* self, RecordText& text) {
    call_method(self, LM_TEXT("handleError"), {text.record()});
}

// The size test, the rollover, the reopen, then write and flush of one
// record, with this thread holding the lock. An Exception goes to
// handleError; RecursionError, like everything that is no Exception,
// propagates (logging's own handlers re-raise it too).
void write_record(PyObject* self, RecordText& text) {
    Ref failed_line;  // set while the record is being written and flushed
    auto write = [&] {
        Ref full = text.should_rollover(self);
        if (full.get() != Py_False) {
            text.code_may_run();
            if (truthy(full.get()) && rollover_due(self)) {
                call_method(self, LM_TEXT("_do_rollover"));
            }
        }
        if (text.stream(self).get() == Py_None) {
            text.code_may_run();
            call_method(self, LM_TEXT("_open_file"));
        }
        Ref stream = text.stream(self);
        if (truthy(stream.get())) {
            if (!text.write(self, stream.get(), failed_line)) {
                Ref line = text.line(self);
                failed_line = line;
                call_method(stream.get(), LM_TEXT("write"), {line.get()});
                call_method(stream.get(), LM_TEXT("flush"));
            }
            failed_line = Ref();
        }
    };
    except_exception(
        write,
        [&] {
            report_to_handle_error(self, text);
            if (failed_line) {
                // The write or the flush failed: what the stream still holds
                // must not reach the file later (see discard.cpp).
                discard_stream(self, stream_of(self).get(), failed_line.get());
            }
        },
        Reraise::recursion);
}

// An emit on the thread that is already inside an emit of this handler (a
// formatter, handleError, a signal handler, a finalizer or a weakref
// callback that logs through it). Waiting for the lock would never end, and
// writing now would land inside the record being written: the record is
// formatted now and left with the holder, which writes it right after its
// own. Past the holder's bound, the record goes to handleError.
void defer_nested(PyObject* self, RecordText& text) {
    auto defer = [&] {
        Deferred deferred{text.line(self), Ref::retain(text.record())};
        if (!HeldLock::defer(self, std::move(deferred))) {
            PyErr_Format(PyExc_RuntimeError,
                         "more than %d nested records wait for the handler's lock; record dropped",
                         HeldLock::kMaxDeferred);
            raise_current();
        }
    };
    except_exception(defer, [&] { report_to_handle_error(self, text); }, Reraise::recursion);
}

// The records that nested emits left with the holder, in the order they
// came, including those that arrive while these are written. Their calls
// have returned, so they are written even when something that no
// handleError takes (KeyboardInterrupt, a RecursionError, an error of
// handleError itself) escapes the record before them: the rest are still
// written, as a `finally:` would, before it propagates.
void write_deferred(PyObject* self, HeldLock& held) {
    Deferred deferred;
    while (held.next_deferred(deferred)) {
        DeferredText nested(deferred);
        bool written = false;
        try_finally(
            [&] {
                write_record(self, nested);
                written = true;
            },
            [&] {
                if (!written) {
                    write_deferred(self, held);
                }
            });
    }
}

// What nested calls left with the holder: their records, in the order they
// came, then the close one of them asked for (which waited for the records
// to be done).
void finish_nested(PyObject* self, HeldLock& held) {
    try_finally([&] { write_deferred(self, held); },
                [&] {
                    if (held.close_requested()) {
                        call_method(self, LM_TEXT("_close_file"));
                    }
                });
}

// body() under the handler's `_lock`, then what nested calls left. This
// thread is the lock's holder from before the acquire until after the
// release: an emit or a close that the acquire or the release itself runs
// into (the collector at an allocation of theirs, a signal handler, a lock
// of Python code) is left with this holder like any other nested one,
// instead of waiting for the lock that only this thread can release.
// Records that arrive during the release are written under the lock again;
// so are they when something escapes. `text`, when given, is told when
// taking the lock may have run code.
template <class Body>
void under_lock(Holders& holders, PyObject* self, PyObject* lock, Body&& body,
                RecordText* text = nullptr) {
    HeldLock held(holders, self);
    auto locked = [&](auto&& first) {
        WithLock guard(lock);
        if (text != nullptr && !guard.taken_at_once()) {
            text->code_may_run();  // it waited for the lock, or ran its methods
        }
        try_finally(first, [&] {
            if (held.nested_left()) {
                finish_nested(self, held);
            }
        });
        guard.exit();
    };
    try_finally([&] { locked(body); },
                [&] {
                    while (held.has_deferred()) {
                        locked([] {});
                    }
                });
}

// Closes the stream under the lock, then does the base class's bookkeeping.
Ref close(Args& args) {
    PyObject* self = args.self();
    if (!HeldLock::request_close(self)) {
        Ref lock = getattr(self, LM_TEXT("_lock"));
        under_lock(this_thread_holders(), self, lock.get(), [&] { HeldLock::request_close(self); });
    }
    call_method(super_of(args).get(), LM_TEXT("close"));
    return none();
}

}  // namespace

void emit_record(PyObject* self, RecordText& text) {
    Holders& holders = this_thread_holders();
    if (HeldLock::held(holders, self)) {
        defer_nested(self, text);
        return;
    }
    Ref lock = text.lock(self);
    under_lock(holders, self, lock.get(), [&] { write_record(self, text); }, &text);
}

const FunctionSpec kInit{"__init__", nullptr, InitParams::names, nullptr, nullptr, init};
const FunctionSpec kOpenFile{"_open_file", "파일 스트림 열기", kSelf, nullptr, nullptr, open_file};
const FunctionSpec kCloseFile{"_close_file", "파일 스트림 닫기", kSelf, nullptr, nullptr, close_file};
const FunctionSpec kEmit{"emit", "로그 레코드 출력", EmitParams::names, nullptr, nullptr, emit};
const FunctionSpec kClose{"close", "핸들러 종료", kSelf, nullptr, nullptr, close};

}  // namespace lm::handler
