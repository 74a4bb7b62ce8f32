// WindowsSafeRotatingFileHandler: the size test, the rollover and the
// pruning of old backups. All three run under the `_lock` that emit holds.
#include "core/flow.hpp"
#include "core/interpreter.hpp"
#include "core/py.hpp"
#include "handler/failure.hpp"
#include "handler/handler.hpp"

namespace lm::handler {

namespace {

LM_PARAMS(LambdaParams, x);

// How many numbered alternatives a rollover tries when the backup name of
// its second is taken (a rollover earlier in the same second, a leftover).
constexpr int kMaxBackupSuffix = 1000;

Ref os_path() {
    Ref os = module_global(LM_TEXT("os"));
    return getattr(os.get(), LM_TEXT("path"));
}

bool lexists(PyObject* path, PyObject* candidate) {
    return truthy(call_method(path, LM_TEXT("lexists"), {candidate}).get());
}

// True when the active file has reached maxBytes. Measured at the end of the
// open stream, so it costs a seek and a tell and never touches the disk's
// directory. Any failure answers "not full".
Ref should_rollover(Args& args) {
    PyObject* self = args.self();
    Ref stream = getattr(self, LM_TEXT("stream"));
    if (stream.get() == Py_None) {
        return boolean(false);
    }
    Ref full;
    if (!except_exception([&] {
            Ref offset = integer(0);
            Ref from_end = integer(2);
            call_method(stream.get(), LM_TEXT("seek"), {offset.get(), from_end.get()});
            Ref size = call_method(stream.get(), LM_TEXT("tell"));
            Ref limit = getattr(self, LM_TEXT("maxBytes"));
            full = Ref::steal(PyObject_RichCompare(size.get(), limit.get(), Py_GE));
        })) {
        return boolean(false);
    }
    return full;
}

// The backup name of this rollover's n-th try: "<base>_<timestamp><ext>",
// then "<base>_<timestamp>_<n><ext>". The numbered names keep the prefix and
// the extension, so pruning and retention treat them like any other backup.
Ref backup_name(PyObject* base, PyObject* timestamp, PyObject* ext, int n) {
    if (n == 0) {
        return concat({base, LM_TEXT("_"), timestamp, ext});
    }
    Ref number = integer(n);
    Ref shown = str(number.get());
    return concat({base, LM_TEXT("_"), timestamp, LM_TEXT("_"), shown.get(), ext});
}

// The first backup name that nothing holds yet, for the copy fallback.
Ref free_backup_name(PyObject* path, PyObject* base, PyObject* timestamp, PyObject* ext) {
    for (int n = 0; n <= kMaxBackupSuffix; ++n) {
        Ref name = backup_name(base, timestamp, ext, n);
        if (!lexists(path, name.get())) {
            return name;
        }
    }
    Ref first = backup_name(base, timestamp, ext, 0);
    PyErr_Format(PyExc_FileExistsError, "no free backup name for %U", first.get());
    raise_current();
}

bool on_windows(PyObject* os) {
    Ref name = getattr(os, LM_TEXT("name"));
    return compare(name.get(), LM_TEXT("nt"), Py_EQ);
}

// Runs body; an OSError of the given kind answers false with the error
// cleared, others propagate. True when body completed.
template <class Body>
bool unless_os_error(Body&& body, PyObject* kind) {
    try {
        body();
        return true;
    } catch (const PyErrOccurred&) {
        if (!PyErr_ExceptionMatches(kind)) {
            throw;
        }
        PyErr_Clear();
        return false;
    }
}

// What became of one try to give a file a backup name.
enum class Link { made, taken, refused };

// os.link(src, backup): fails with FileExistsError when the name is taken,
// atomically, even if another process takes it at the same moment. Refused
// where the file system has no hard links.
Link link_no_replace(PyObject* os, PyObject* src, PyObject* backup) {
    try {
        call_method(os, LM_TEXT("link"), {src, backup});
        return Link::made;
    } catch (const PyErrOccurred&) {
        if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            PyErr_Clear();
            return Link::taken;
        }
        if (!PyErr_ExceptionMatches(PyExc_OSError)) {
            throw;
        }
        PyErr_Clear();
        return Link::refused;
    }
}

// The fallback when the closed file cannot be renamed (on Windows: another
// process holds it open): copy it to a free backup name with its metadata,
// then empty it in place. A failure raises; when the copy was made but the
// file cannot be emptied, the copy is removed again, so that its records
// are in the active file only.
void copy_and_truncate(PyObject* self, PyObject* path, PyObject* filename, PyObject* base,
                       PyObject* timestamp, PyObject* ext) {
    Ref backup = free_backup_name(path, base, timestamp, ext);
    Ref shutil = import_module("shutil");
    call_method(shutil.get(), LM_TEXT("copy2"), {filename, backup.get()});
    // A copy whose original could not be emptied would hold its records
    // twice: it is removed, and the failure goes on.
    except_exception(
        [&] {
            Ref open = module_global(LM_TEXT("open"));
            Ref encoding = getattr(self, LM_TEXT("encoding"));
            Ref truncated = call(open.get(), {filename, LM_TEXT("w")},
                                 {Kw{LM_TEXT("encoding"), encoding.get()}});
            With emptied(truncated.get());
        },
        [&](const Caught& failure) {
            except_exception([&] {
                Ref os = module_global(LM_TEXT("os"));
                call_method(os.get(), LM_TEXT("remove"), {backup.get()});
            });
            reraise(failure);
        });
}

[[noreturn]] void no_free_name(PyObject* base, PyObject* timestamp, PyObject* ext) {
    Ref first = backup_name(base, timestamp, ext, 0);
    PyErr_Format(PyExc_FileExistsError, "no free backup name for %U", first.get());
    raise_current();
}

// Moves the full file to the first backup name that is free, never
// replacing one, even when other processes roll the same file over at the
// same moment.
//
// On Windows os.rename itself never replaces. Elsewhere the file is first
// renamed to a name of this process alone (atomic: when another process
// has moved it away already, that fails and there is nothing to move), then
// linked to the backup name, which fails when the name is taken, and the
// private name removed. Where hard links are refused, it is renamed after a
// test of the name (a race with another process remains there).
//
// Returns normally once the file is a backup or was gone; an OSError of the
// first rename (on Windows: another process holds the file open) falls
// back to copying and emptying it.
void move_to_backup(PyObject* self, PyObject* path, PyObject* filename, PyObject* base,
                    PyObject* timestamp, PyObject* ext) {
    Ref os = module_global(LM_TEXT("os"));
    auto first_rename = [&](PyObject* target) -> bool {
        try {
            return unless_os_error(
                [&] { call_method(os.get(), LM_TEXT("rename"), {filename, target}); },
                PyExc_FileNotFoundError);
        } catch (const PyErrOccurred&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError) ||
                PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                throw;
            }
            PyErr_Clear();
            copy_and_truncate(self, path, filename, base, timestamp, ext);
            return false;
        }
    };

    if (on_windows(os.get())) {
        for (int n = 0; n <= kMaxBackupSuffix; ++n) {
            Ref backup = backup_name(base, timestamp, ext, n);
            try {
                first_rename(backup.get());
                return;
            } catch (const PyErrOccurred&) {
                if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                    throw;
                }
                PyErr_Clear();
            }
        }
        no_free_name(base, timestamp, ext);
    }

    Ref pid = call_method(os.get(), LM_TEXT("getpid"));
    Ref own = concat({filename, LM_TEXT("."), format(pid.get()).get(), LM_TEXT(".rollover")});
    if (!first_rename(own.get())) {
        return;  // gone (another process moved it), or copied and emptied
    }
    for (int n = 0; n <= kMaxBackupSuffix; ++n) {
        Ref backup = backup_name(base, timestamp, ext, n);
        const Link linked = link_no_replace(os.get(), own.get(), backup.get());
        if (linked == Link::taken) {
            continue;
        }
        if (linked == Link::made) {
            call_method(os.get(), LM_TEXT("unlink"), {own.get()});
            return;
        }
        if (lexists(path, backup.get())) {
            continue;
        }
        call_method(os.get(), LM_TEXT("rename"), {own.get(), backup.get()});
        return;
    }
    // Every name taken: the file goes back under its own name if that is
    // still free, and the rollover fails.
    if (!lexists(path, filename)) {
        except_exception([&] { call_method(os.get(), LM_TEXT("rename"), {own.get(), filename}); });
    }
    no_free_name(base, timestamp, ext);
}

// How long a rollover that failed waits before it is tried again, while
// records go on into the full file.
constexpr double kRetryPause = 30.0;

Ref monotonic() {
    Ref time = module_global(LM_TEXT("time"));
    return call_method(time.get(), LM_TEXT("monotonic"));
}

// A rollover that failed starts a streak: its failure is reported, later
// failures of the streak are not, and the next try waits for the pause.
void rollover_failed(PyObject* self, PyObject* reason) {
    Ref retry_at;
    const bool in_streak =
        optional_attr(self, LM_TEXT("_rollover_retry_at"), retry_at) && retry_at.get() != Py_None;
    Ref now = monotonic();
    Ref pause = Ref::steal(PyFloat_FromDouble(kRetryPause));
    Ref next = Ref::steal(PyNumber_Add(now.get(), pause.get()));
    setattr(self, LM_TEXT("_rollover_retry_at"), next.get());
    if (!in_streak) {
        Ref line = concat({LM_TEXT("[Logger] 롤오버 실패: "), reason});
        print_to_stderr(line.get());
    }
}

void rollover_succeeded(PyObject* self) {
    Ref retry_at;
    if (optional_attr(self, LM_TEXT("_rollover_retry_at"), retry_at) && retry_at.get() != Py_None) {
        setattr(self, LM_TEXT("_rollover_retry_at"), Py_None);
    }
}

// Closes the stream, moves the full file to a timestamped backup, prunes old
// backups and reopens the active file, which the handler never renames
// while it holds it open.
Ref do_rollover(Args& args) {
    PyObject* self = args.self();
    call_method(self, LM_TEXT("_close_file"));
    auto roll = [&] {
        Ref datetime = module_global(LM_TEXT("datetime"));
        Ref now = call_method(datetime.get(), LM_TEXT("now"));
        Ref timestamp = call_method(now.get(), LM_TEXT("strftime"), {LM_TEXT("%Y%m%d_%H%M%S")});
        Ref path = os_path();
        Ref filename = getattr(self, LM_TEXT("baseFilename"));
        Ref parts = call_method(path.get(), LM_TEXT("splitext"), {filename.get()});
        Ref base = Ref::steal(PySequence_GetItem(parts.get(), 0));
        Ref ext = Ref::steal(PySequence_GetItem(parts.get(), 1));

        if (truthy(call_method(path.get(), LM_TEXT("exists"), {filename.get()}).get())) {
            move_to_backup(self, path.get(), filename.get(), base.get(), timestamp.get(), ext.get());
        }
        call_method(self, LM_TEXT("_cleanup_old_backups"));
        rollover_succeeded(self);
    };
    except_exception(roll, [&](const Caught& e) {
        Ref reason = str(e.value());
        rollover_failed(self, reason.get());
    });
    call_method(self, LM_TEXT("_open_file"));
    return none();
}

// key=lambda x: x[1]
Ref second_item(Args& args) { return Ref::steal(PySequence_GetItem(args[LambdaParams::x], 1)); }

const FunctionSpec kSecondItem{"<lambda>", nullptr, LambdaParams::names, nullptr, nullptr, second_item};

// Deletes all but the newest backupCount backups of the active file. A
// backup is any entry of its directory named "<stem>_...<ext>". Nothing is
// reported and nothing raised: an entry that cannot be read or removed is
// skipped, a listing that fails ends the pruning.
Ref cleanup_old_backups(Args& args) {
    PyObject* self = args.self();
    except_exception([&] {
        Ref os = module_global(LM_TEXT("os"));
        Ref path = getattr(os.get(), LM_TEXT("path"));
        Ref filename = getattr(self, LM_TEXT("baseFilename"));
        Ref base_dir = call_method(path.get(), LM_TEXT("dirname"), {filename.get()});
        Ref base_name = call_method(path.get(), LM_TEXT("basename"), {filename.get()});
        Ref parts = call_method(path.get(), LM_TEXT("splitext"), {base_name.get()});
        Ref name_without_ext = Ref::steal(PySequence_GetItem(parts.get(), 0));
        Ref ext = Ref::steal(PySequence_GetItem(parts.get(), 1));
        Ref prefix = Ref::steal(PyNumber_Add(name_without_ext.get(), LM_TEXT("_")));

        Ref backup_files = Ref::steal(PyList_New(0));
        Ref listing = call_method(os.get(), LM_TEXT("listdir"), {base_dir.get()});
        for_each(listing.get(), [&](const Ref& f) {
            if (!truthy(call_method(f.get(), LM_TEXT("startswith"), {prefix.get()}).get()) ||
                !truthy(call_method(f.get(), LM_TEXT("endswith"), {ext.get()}).get())) {
                return;
            }
            Ref full_path = call_method(path.get(), LM_TEXT("join"), {base_dir.get(), f.get()});
            except_exception([&] {
                Ref mtime = call_method(path.get(), LM_TEXT("getmtime"), {full_path.get()});
                Ref pair = make_tuple({full_path.get(), mtime.get()});
                check(PyList_Append(backup_files.get(), pair.get()));
            });
        });

        Ref key = make_function(
            kSecondItem,
            LM_TEXT("WindowsSafeRotatingFileHandler._cleanup_old_backups.<locals>.<lambda>"));
        Ref sort = getattr(backup_files.get(), LM_TEXT("sort"));
        call(sort.get(), {}, {Kw{LM_TEXT("key"), key.get()}, Kw{LM_TEXT("reverse"), Py_True}});

        Ref keep = getattr(self, LM_TEXT("backupCount"));
        Ref surplus_slice = Ref::steal(PySlice_New(keep.get(), nullptr, nullptr));
        Ref surplus = Ref::steal(PyObject_GetItem(backup_files.get(), surplus_slice.get()));
        Ref remove = getattr(os.get(), LM_TEXT("remove"));
        const Py_ssize_t n = PyList_GET_SIZE(surplus.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* file_path = PyTuple_GET_ITEM(PyList_GET_ITEM(surplus.get(), i), 0);
            except_exception([&] { call(remove.get(), {file_path}); });
        }
    });
    return none();
}

constexpr const char* kSelf[] = {"self"};

}  // namespace

bool rollover_due(PyObject* self) {
    Ref retry_at;
    if (!optional_attr(self, LM_TEXT("_rollover_retry_at"), retry_at) || retry_at.get() == Py_None) {
        return true;
    }
    Ref now = monotonic();
    return compare(now.get(), retry_at.get(), Py_GE);
}

const FunctionSpec kShouldRollover{"_should_rollover", "롤오버가 필요한지 확인", kSelf, nullptr,
                                   nullptr, should_rollover};
const FunctionSpec kDoRollover{"_do_rollover", "롤오버 실행 - Windows 안전 방식", kSelf, nullptr,
                               nullptr, do_rollover};
const FunctionSpec kCleanupOldBackups{"_cleanup_old_backups", "오래된 백업 파일 정리", kSelf,
                                      nullptr, nullptr, cleanup_old_backups};

}  // namespace lm::handler
