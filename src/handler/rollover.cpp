// WindowsSafeRotatingFileHandler: the size test, the rollover and the
// pruning of old backups. All three run under the `_lock` that emit holds.
#include "core/py.hpp"
#include "handler/failure.hpp"
#include "handler/handler.hpp"

namespace lm::handler {

namespace {

// How many numbered alternatives a rollover tries when the backup name of
// its second is taken (a rollover earlier in the same second, a leftover).
constexpr int kMaxBackupSuffix = 1000;

Ref os_path() {
    Ref os = global(LM_TEXT("os"));
    return getattr(os.get(), LM_TEXT("path"));
}

bool lexists(PyObject* path, PyObject* candidate) {
    return truthy(call_method(path, LM_TEXT("lexists"), {candidate}).get());
}

// True when the active file has reached maxBytes. Measured at the end of the
// open stream, so it costs a seek and a tell and never touches the disk's
// directory. Any failure answers "not full".
Ref should_rollover(Call& call) {
    PyObject* self = call.self();
    Ref stream = getattr(self, names().stream);
    if (stream.get() == Py_None) {
        return boolean(false);
    }
    try {
        static PyObject* const zero = PyLong_FromLong(0);
        static PyObject* const from_end = PyLong_FromLong(2);
        call_method(stream.get(), names().seek, {zero, from_end});
        Ref size = call_method(stream.get(), names().tell);
        Ref limit = getattr(self, names().maxBytes);
        return Ref::steal(PyObject_RichCompare(size.get(), limit.get(), Py_GE));
    } catch (const PyErrOccurred&) {
        if (!raising_exception()) {
            throw;
        }
        PyErr_Clear();
        return boolean(false);
    }
}

// The backup name for this rollover: "<base>_<timestamp><ext>", or, when
// that is already taken, the first free "<base>_<timestamp>_<n><ext>".
// A taken name is never reused: os.rename would replace it on POSIX, and
// shutil.copy2 everywhere, losing the records it holds. The numbered names
// keep the prefix and the extension, so pruning and retention treat them
// like any other backup.
Ref free_backup_name(PyObject* path, PyObject* base, PyObject* timestamp, PyObject* ext) {
    Ref name = concat({base, LM_TEXT("_"), timestamp, ext});
    for (int n = 1; lexists(path, name.get()); ++n) {
        if (n > kMaxBackupSuffix) {
            PyErr_Format(PyExc_FileExistsError, "no free backup name for %U", name.get());
            raise_current();
        }
        Ref number = integer(n);
        Ref shown = str(number.get());
        name = concat({base, LM_TEXT("_"), timestamp, LM_TEXT("_"), shown.get(), ext});
    }
    return name;
}

// The fallback when the closed file cannot be renamed (on Windows: another
// process holds it open): copy it to the backup with its metadata, then
// empty it in place. Any failure ends the fallback silently; the records
// stay in the active file and the next record tries again.
void copy_and_truncate(PyObject* self, PyObject* filename, PyObject* backup) {
    except_exception([&] {
        Ref shutil = import_module("shutil");
        call_method(shutil.get(), LM_TEXT("copy2"), {filename, backup});
        Ref open = global(LM_TEXT("open"));
        Ref encoding = getattr(self, names().encoding);
        Ref truncated =
            lm::call(open.get(), {filename, LM_TEXT("w")}, {Kw{names().encoding, encoding.get()}});
        With emptied(truncated.get());
    });
}

// Closes the stream, moves the full file to a timestamped backup, prunes old
// backups and reopens the active file, which the handler never renames
// while it holds it open.
Ref do_rollover(Call& call) {
    PyObject* self = call.self();
    call_method(self, names()._close_file);
    try {
        Ref datetime = global(LM_TEXT("datetime"));
        Ref now = call_method(datetime.get(), LM_TEXT("now"));
        Ref timestamp = call_method(now.get(), LM_TEXT("strftime"), {LM_TEXT("%Y%m%d_%H%M%S")});
        Ref path = os_path();
        Ref filename = getattr(self, names().baseFilename);
        Ref parts = call_method(path.get(), LM_TEXT("splitext"), {filename.get()});
        Ref base = Ref::steal(PySequence_GetItem(parts.get(), 0));
        Ref ext = Ref::steal(PySequence_GetItem(parts.get(), 1));

        if (truthy(call_method(path.get(), LM_TEXT("exists"), {filename.get()}).get())) {
            Ref backup = free_backup_name(path.get(), base.get(), timestamp.get(), ext.get());
            try {
                Ref os = global(LM_TEXT("os"));
                call_method(os.get(), LM_TEXT("rename"), {filename.get(), backup.get()});
            } catch (const PyErrOccurred&) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) {
                    throw;
                }
                PyErr_Clear();
                copy_and_truncate(self, filename.get(), backup.get());
            }
        }
        call_method(self, names()._cleanup_old_backups);
    } catch (const PyErrOccurred&) {
        if (!raising_exception()) {
            throw;
        }
        Caught e;
        Ref reason = str(e.value());
        Ref line = concat({LM_TEXT("[Logger] 롤오버 실패: "), reason.get()});
        print_to_stderr(line.get());
    }
    call_method(self, names()._open_file);
    return none();
}

// key=lambda x: x[1]
Ref second_item(Call& call) { return Ref::steal(PySequence_GetItem(call[0], 1)); }

constexpr const char* kLambdaParams[] = {"x"};
const FunctionSpec kSecondItem{"<lambda>", nullptr, kLambdaParams, nullptr, nullptr, second_item};

// Deletes all but the newest backupCount backups of the active file. A
// backup is any entry of its directory named "<stem>_...<ext>". Nothing is
// reported and nothing raised: an entry that cannot be read or removed is
// skipped, a listing that fails ends the pruning.
Ref cleanup_old_backups(Call& call) {
    PyObject* self = call.self();
    except_exception([&] {
        Ref os = global(LM_TEXT("os"));
        Ref path = getattr(os.get(), LM_TEXT("path"));
        Ref filename = getattr(self, names().baseFilename);
        Ref base_dir = call_method(path.get(), LM_TEXT("dirname"), {filename.get()});
        Ref base_name = call_method(path.get(), LM_TEXT("basename"), {filename.get()});
        Ref parts = call_method(path.get(), LM_TEXT("splitext"), {base_name.get()});
        Ref name_without_ext = Ref::steal(PySequence_GetItem(parts.get(), 0));
        Ref ext = Ref::steal(PySequence_GetItem(parts.get(), 1));
        Ref prefix = Ref::steal(PyNumber_Add(name_without_ext.get(), LM_TEXT("_")));

        Ref backup_files = Ref::steal(PyList_New(0));
        Ref listing = call_method(os.get(), LM_TEXT("listdir"), {base_dir.get()});
        Ref entries = Ref::steal(PyObject_GetIter(listing.get()));
        while (Ref f = Ref::maybe(PyIter_Next(entries.get()))) {
            if (!truthy(call_method(f.get(), LM_TEXT("startswith"), {prefix.get()}).get()) ||
                !truthy(call_method(f.get(), LM_TEXT("endswith"), {ext.get()}).get())) {
                continue;
            }
            Ref full_path = call_method(path.get(), LM_TEXT("join"), {base_dir.get(), f.get()});
            except_exception([&] {
                Ref mtime = call_method(path.get(), LM_TEXT("getmtime"), {full_path.get()});
                Ref pair = make_tuple({full_path.get(), mtime.get()});
                check(PyList_Append(backup_files.get(), pair.get()));
            });
        }
        if (PyErr_Occurred()) {
            raise_current();
        }

        Ref key = make_function(
            kSecondItem,
            LM_TEXT("WindowsSafeRotatingFileHandler._cleanup_old_backups.<locals>.<lambda>"));
        Ref sort = getattr(backup_files.get(), LM_TEXT("sort"));
        lm::call(sort.get(), {}, {Kw{names().key, key.get()}, Kw{names().reverse, Py_True}});

        Ref keep = getattr(self, names().backupCount);
        Ref surplus_slice = Ref::steal(PySlice_New(keep.get(), nullptr, nullptr));
        Ref surplus = Ref::steal(PyObject_GetItem(backup_files.get(), surplus_slice.get()));
        Ref remove = getattr(os.get(), LM_TEXT("remove"));
        const Py_ssize_t n = PyList_GET_SIZE(surplus.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* file_path = PyTuple_GET_ITEM(PyList_GET_ITEM(surplus.get(), i), 0);
            except_exception([&] { lm::call(remove.get(), {file_path}); });
        }
    });
    return none();
}

constexpr const char* kSelf[] = {"self"};

}  // namespace

const FunctionSpec kShouldRollover{"_should_rollover", "롤오버가 필요한지 확인", kSelf, nullptr,
                                   nullptr, should_rollover};
const FunctionSpec kDoRollover{"_do_rollover", "롤오버 실행 - Windows 안전 방식", kSelf, nullptr,
                               nullptr, do_rollover};
const FunctionSpec kCleanupOldBackups{"_cleanup_old_backups", "오래된 백업 파일 정리", kSelf,
                                      nullptr, nullptr, cleanup_old_backups};

}  // namespace lm::handler
