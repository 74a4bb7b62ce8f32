// WindowsSafeRotatingFileHandler: the size test, the rollover and the
// pruning of old backups. All three run under the `_lock` that emit holds.
#include "core/flow.hpp"
#include "core/interpreter.hpp"
#include "core/py.hpp"
#include "core/state.hpp"
#include "handler/backup_names.hpp"
#include "handler/failure.hpp"
#include "handler/handler.hpp"

namespace lm::handler {

namespace {

// The classes of the stack that open() makes for a text file opened for
// writing only: a TextIOWrapper over a BufferedWriter over a FileIO.
struct WriteStack {
    Ref text, buffered, file;
};

const WriteStack& write_stack() { return process_state<WriteStack>(); }

// Whether obj is exactly of `type` and its instance dict hides none of
// `names` (which would then be called in place of the class's methods).
bool exactly_without(PyObject* obj, PyObject* type, std::initializer_list<PyObject*> names) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != type) {
        return false;
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    for (PyObject* name : names) {
        if (dict_item(dict.get(), name) != nullptr) {
            return false;
        }
    }
    return true;
}

// Whether stream.tell(), called right after stream.seek(0, 2) returned, would
// answer what the seek did. It does on the stack open() makes with nothing
// of its own on any layer: the text layer's seek to the end leaves it with
// no pending text and no decoder snapshot and returns its buffer's seek;
// the text layer's tell then flushes (nothing is pending) and returns its
// buffer's tell, which asks the file for its position, the end that the
// seek just moved it to. Nor can tell refuse where seek did not: it does so
// part-way through an iteration, and a text layer over a BufferedWriter
// fails its first read of one, which leaves tell working. Anything else
// may answer otherwise, and is asked.
bool tell_follows_seek(PyObject* stream) {
    const WriteStack& stack = write_stack();
    if (!exactly_without(stream, stack.text.get(), {LM_TEXT("seek"), LM_TEXT("tell"), LM_TEXT("flush")})) {
        return false;
    }
    Ref buffered = getattr(stream, LM_TEXT("buffer"));
    if (!exactly_without(buffered.get(), stack.buffered.get(),
                         {LM_TEXT("seek"), LM_TEXT("tell"), LM_TEXT("flush")})) {
        return false;
    }
    Ref file = getattr(buffered.get(), LM_TEXT("raw"));
    return exactly_without(file.get(), stack.file.get(), {LM_TEXT("seek"), LM_TEXT("tell")});
}

// True when the active file has reached maxBytes. Measured at the end of the
// open stream, so it costs a seek and a tell and never touches the disk's
// directory; where the tell can only repeat the seek's answer, the seek's
// answer is taken. Any failure answers "not full".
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
            Ref size = call_method(stream.get(), LM_TEXT("seek"), {offset.get(), from_end.get()});
            if (!PyLong_CheckExact(size.get()) || !tell_follows_seek(stream.get())) {
                size = call_method(stream.get(), LM_TEXT("tell"));
            }
            Ref limit = getattr(self, LM_TEXT("maxBytes"));
            full = Ref::steal(PyObject_RichCompare(size.get(), limit.get(), Py_GE));
        })) {
        return boolean(false);
    }
    return full;
}

[[noreturn]] void no_free_name(PyObject* base, PyObject* timestamp, PyObject* ext) {
    Ref first = backup_name(base, timestamp, ext);
    PyErr_Format(PyExc_FileExistsError, "no free backup name for %U", first.get());
    raise_current();
}

// ---- the copy fallback -------------------------------------------------------------

// os.<name>, or 0 where the platform has no such flag (O_NOFOLLOW on
// Windows, O_BINARY elsewhere).
long long open_flag(PyObject* os, PyObject* name) {
    Ref flag;
    if (!optional_attr(os, name, flag)) {
        return 0;
    }
    const long long value = PyLong_AsLongLong(flag.get());
    if (value == -1 && PyErr_Occurred()) {
        raise_current();
    }
    return value;
}

// (st_dev, st_ino) of the file the handler's stream has open, or null when
// there is no stream or it has no descriptor.
Ref open_file_identity(PyObject* self) {
    Ref identity;
    except_exception([&] {
        Ref stream = getattr(self, LM_TEXT("stream"));
        if (stream.get() == Py_None) {
            return;
        }
        Ref fd = call_method(stream.get(), LM_TEXT("fileno"));
        Ref st = call_method(module_global(LM_TEXT("os")).get(), LM_TEXT("fstat"), {fd.get()});
        identity = make_tuple({getattr(st.get(), LM_TEXT("st_dev")).get(), getattr(st.get(), LM_TEXT("st_ino")).get()});
    });
    return identity;
}

// Whether the open descriptor `fd` is a regular file with no other name and,
// when `identity` is known, the very file the handler's stream had open.
bool is_own_file(PyObject* os, PyObject* fd, PyObject* identity) {
    Ref st = call_method(os, LM_TEXT("fstat"), {fd});
    if (!is_regular_file(st.get())) {
        return false;
    }
    Ref links = getattr(st.get(), LM_TEXT("st_nlink"));
    if (!compare(links.get(), integer(1).get(), Py_EQ)) {
        return false;
    }
    if (identity == nullptr) {
        return owned_by_this_user(st.get());
    }
    Ref seen = make_tuple({getattr(st.get(), LM_TEXT("st_dev")).get(), getattr(st.get(), LM_TEXT("st_ino")).get()});
    return compare(seen.get(), identity, Py_EQ);
}

// A new backup file, created exclusively: an entry at a name (a file, a
// directory, a link, whoever made it) makes it try the next name, never
// follow or replace it. Answers (name, descriptor).
Ref create_backup(PyObject* os, PyObject* base, PyObject* timestamp, PyObject* ext) {
    const long long flags = open_flag(os, LM_TEXT("O_WRONLY")) | open_flag(os, LM_TEXT("O_CREAT")) |
                            open_flag(os, LM_TEXT("O_EXCL")) | open_flag(os, LM_TEXT("O_NOFOLLOW")) |
                            open_flag(os, LM_TEXT("O_BINARY"));
    Ref flag_value = integer(flags);
    Ref mode = integer(0600);
    for (int n = 0; n <= kMaxBackupSuffix; ++n) {
        Ref backup = backup_name(base, timestamp, ext, n);
        Ref fd;
        if (except_kind([&] { fd = call_method(os, LM_TEXT("open"), {backup.get(), flag_value.get(), mode.get()}); },
                        PyExc_FileExistsError)) {
            return make_tuple({backup.get(), fd.get()});
        }
    }
    no_free_name(base, timestamp, ext);
}

// The permission bits and times of `st`, for the new backup alone.
struct CopiedStat {
    Ref mode;
    Ref times;  // (st_atime_ns, st_mtime_ns)
};

CopiedStat copied_stat(PyObject* st) {
    Ref st_mode = getattr(st, LM_TEXT("st_mode"));
    Ref mode = Ref::steal(PyNumber_And(st_mode.get(), integer(07777).get()));
    Ref times = make_tuple({getattr(st, LM_TEXT("st_atime_ns")).get(), getattr(st, LM_TEXT("st_mtime_ns")).get()});
    return CopiedStat{mode, times};
}

// The content of `src` into `dst` (both descriptors, at their start), then
// the permission bits and times of the original onto `dst`, where the
// platform takes a descriptor for that. Answers whether it did, so that
// the caller sets them by name once `dst` is closed (Windows).
bool copy_content(PyObject* os, PyObject* src, PyObject* dst, const CopiedStat& copied) {
    Ref fdopen = getattr(os, LM_TEXT("fdopen"));
    Ref reader = call(fdopen.get(), {src, LM_TEXT("rb")}, {Kw{LM_TEXT("closefd"), Py_False}});
    Ref writer = call(fdopen.get(), {dst, LM_TEXT("wb")}, {Kw{LM_TEXT("closefd"), Py_False}});
    try_finally(
        [&] {
            Ref shutil = import_module("shutil");
            call_method(shutil.get(), LM_TEXT("copyfileobj"), {reader.get(), writer.get()});
        },
        [&] {
            call_method(writer.get(), LM_TEXT("close"));
            call_method(reader.get(), LM_TEXT("close"));
        });
    const Kw ns{LM_TEXT("ns"), copied.times.get()};
    Ref supports_fd = getattr(os, LM_TEXT("supports_fd"));
    Ref chmod = getattr(os, LM_TEXT("chmod"));
    Ref utime = getattr(os, LM_TEXT("utime"));
    if (check(PySequence_Contains(supports_fd.get(), chmod.get())) == 0 ||
        check(PySequence_Contains(supports_fd.get(), utime.get())) == 0) {
        return false;
    }
    call(chmod.get(), {dst, copied.mode.get()});
    call(utime.get(), {dst}, {ns});
    return true;
}

// The same by name, on the closed new backup.
void copy_stat_by_name(PyObject* os, PyObject* backup, const CopiedStat& copied) {
    call_method(os, LM_TEXT("chmod"), {backup, copied.mode.get()});
    Ref utime = getattr(os, LM_TEXT("utime"));
    call(utime.get(), {backup}, {Kw{LM_TEXT("ns"), copied.times.get()}});
}

// The fallback when the closed file cannot be renamed (on Windows: another
// process holds it open): copy it to a new backup with its permission bits
// and times, then empty it in place.
//
// Only the file the handler wrote is copied and emptied: it is opened
// without following a link (O_NOFOLLOW, where the platform has it) and must
// be a regular file with one name, the same file (st_dev, st_ino) as the
// handler's stream had open. The backup is created exclusively. A failure
// raises; when the copy was made but the file cannot be emptied, the copy
// is removed again, so that its records are in the active file only.
void copy_and_truncate(PyObject* filename, PyObject* base, PyObject* timestamp, PyObject* ext,
                       PyObject* identity) {
    Ref os = module_global(LM_TEXT("os"));
    const long long flags = open_flag(os.get(), LM_TEXT("O_RDWR")) | open_flag(os.get(), LM_TEXT("O_NOFOLLOW")) |
                            open_flag(os.get(), LM_TEXT("O_BINARY"));
    Ref src = call_method(os.get(), LM_TEXT("open"), {filename, integer(flags).get()});
    try_finally(
        [&] {
            if (!is_own_file(os.get(), src.get(), identity)) {
                PyErr_Format(PyExc_OSError, "%R is not the file this handler wrote; not copied", filename);
                raise_current();
            }
            Ref st = call_method(os.get(), LM_TEXT("fstat"), {src.get()});
            Ref created = create_backup(os.get(), base, timestamp, ext);
            Ref backup = Ref::steal(PySequence_GetItem(created.get(), 0));
            Ref dst = Ref::steal(PySequence_GetItem(created.get(), 1));
            // A copy whose original could not be emptied would hold its
            // records twice: it is removed, and the failure goes on.
            except_exception(
                [&] {
                    const CopiedStat copied = copied_stat(st.get());
                    bool stat_copied = false;
                    try_finally([&] { stat_copied = copy_content(os.get(), src.get(), dst.get(), copied); },
                                [&] { call_method(os.get(), LM_TEXT("close"), {dst.get()}); });
                    if (!stat_copied) {
                        copy_stat_by_name(os.get(), backup.get(), copied);
                    }
                    call_method(os.get(), LM_TEXT("ftruncate"), {src.get(), integer(0).get()});
                },
                [&](const Caught& failure) {
                    except_exception([&] { call_method(os.get(), LM_TEXT("remove"), {backup.get()}); });
                    reraise(failure);
                });
        },
        [&] { call_method(os.get(), LM_TEXT("close"), {src.get()}); });
}

// ---- the move by rename --------------------------------------------------------------

// Moves the full file to the first backup name that is free, never
// replacing one, even when other processes roll the same file over at the
// same moment.
//
// On Windows os.rename itself never replaces. Elsewhere the file is first
// renamed to a name of this process alone, one that nothing holds (atomic:
// when another process has moved it away already, that fails and there is
// nothing to move), then linked to the backup name, which fails when the
// name is taken, and the private name removed (private_to_backup).
//
// Returns normally once the file is a backup or was gone; an OSError of the
// first rename (on Windows: another process holds the file open) falls
// back to copying and emptying it.
void move_to_backup(PyObject* filename, PyObject* base, PyObject* timestamp, PyObject* ext,
                    PyObject* identity) {
    Ref os = module_global(LM_TEXT("os"));
    auto first_rename = [&](PyObject* target) -> bool {
        try {
            return except_kind(
                [&] { call_method(os.get(), LM_TEXT("rename"), {filename, target}); },
                PyExc_FileNotFoundError);
        } catch (const PyErrOccurred&) {
            if (!PyErr_ExceptionMatches(PyExc_OSError) ||
                PyErr_ExceptionMatches(PyExc_FileExistsError)) {
                throw;
            }
            PyErr_Clear();
            copy_and_truncate(filename, base, timestamp, ext, identity);
            return false;
        }
    };

    if (on_windows()) {
        for (int n = 0; n <= kMaxBackupSuffix; ++n) {
            Ref backup = backup_name(base, timestamp, ext, n);
            if (except_kind([&] { first_rename(backup.get()); }, PyExc_FileExistsError)) {
                return;
            }
        }
        no_free_name(base, timestamp, ext);
    }

    // An entry at a private name (a leftover, or planted by someone else)
    // is passed over; pruning gives this process's leftovers back.
    Ref pid = call_method(os.get(), LM_TEXT("getpid"));
    Ref own;
    for (int n = 0; n <= kMaxBackupSuffix && !own; ++n) {
        Ref candidate = private_name(filename, pid.get(), n);
        if (!lexists(candidate.get())) {
            own = candidate;
        }
    }
    if (!own) {
        copy_and_truncate(filename, base, timestamp, ext, identity);
        return;
    }
    if (!first_rename(own.get())) {
        return;  // gone (another process moved it), or copied and emptied
    }
    except_exception([&] { private_to_backup(own.get(), base, timestamp, ext); },
                     [&](const Caught& failure) {
                         // Every name taken: the file goes back under its
                         // own name if that is still free, and the rollover
                         // fails.
                         if (!lexists(filename)) {
                             except_exception([&] { call_method(os.get(), LM_TEXT("rename"), {own.get(), filename}); });
                         }
                         reraise(failure);
                     });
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

// Whether `error` is a FileNotFoundError of a rollover whose directory has
// been removed.
bool directory_gone(PyObject* self, PyObject* error) {
    if (PyErr_GivenExceptionMatches(error, PyExc_FileNotFoundError) == 0) {
        return false;
    }
    bool gone = false;
    except_exception([&] {
        Ref path = os_path();
        Ref filename = getattr(self, LM_TEXT("baseFilename"));
        Ref directory = call_method(path.get(), LM_TEXT("dirname"), {filename.get()});
        gone = !truthy(call_method(path.get(), LM_TEXT("isdir"), {directory.get()}).get());
    });
    return gone;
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
    Ref identity = open_file_identity(self);
    call_method(self, LM_TEXT("_close_file"));
    auto roll = [&] {
        Ref datetime = module_global(LM_TEXT("datetime"));
        Ref now = call_method(datetime.get(), LM_TEXT("now"));
        Ref timestamp = call_method(now.get(), LM_TEXT("strftime"), {LM_TEXT("%Y%m%d_%H%M%S")});
        Ref path = os_path();
        Ref filename = getattr(self, LM_TEXT("baseFilename"));
        Ref parts = call_method(path.get(), LM_TEXT("splitext"), {filename.get()});
        Ref plain_base = Ref::steal(PySequence_GetItem(parts.get(), 0));
        Ref ext = Ref::steal(PySequence_GetItem(parts.get(), 1));
        Ref base = backup_base(plain_base.get(), ext.get());

        if (truthy(call_method(path.get(), LM_TEXT("exists"), {filename.get()}).get())) {
            move_to_backup(filename.get(), base.get(), timestamp.get(), ext.get(), identity.get());
        }
        call_method(self, LM_TEXT("_cleanup_old_backups"));
        rollover_succeeded(self);
    };
    except_exception(roll, [&](const Caught& e) {
        if (directory_gone(self, e.value())) {
            // Removed with everything in it: nothing is left to move, and
            // the reopen below makes the directory again at once.
            rollover_succeeded(self);
            return;
        }
        Ref reason = str(e.value());
        rollover_failed(self, reason.get());
    });
    call_method(self, LM_TEXT("_open_file"));
    return none();
}

// One line for the backups that one pruning could not remove: the first of
// them, its error, and how many more.
void report_kept_backups(PyObject* first, PyObject* reason, long long failures) {
    Ref shown = format(first);
    Ref line = concat({LM_TEXT("[Logger] 백업 파일 삭제 실패: "), shown.get(), LM_TEXT(", 오류: "), reason});
    if (failures > 1) {
        Ref more = format(integer(failures - 1).get());
        line = concat({line.get(), LM_TEXT(" (외 "), more.get(), LM_TEXT("개)")});
    }
    print_to_stderr(line.get());
}

// Whether the private name's file `file` is of the same base as the
// active file "<stem><ext>": the same name, or, for a Logger's file
// "<base>_<pid><ext>", that of another process "<base>_<digits><ext>".
bool same_base(PyObject* path, PyObject* file, PyObject* base_name, PyObject* stem, PyObject* ext) {
    if (compare(file, base_name, Py_EQ)) {
        return true;
    }
    const Py_ssize_t own_split = pid_suffix_start(stem);
    if (own_split < 0) {
        return false;
    }
    Ref parts = call_method(path, LM_TEXT("splitext"), {file});
    Ref file_stem = Ref::steal(PySequence_GetItem(parts.get(), 0));
    Ref file_ext = Ref::steal(PySequence_GetItem(parts.get(), 1));
    const Py_ssize_t file_split = pid_suffix_start(file_stem.get());
    if (file_split < 0 || !compare(file_ext.get(), ext, Py_EQ)) {
        return false;
    }
    Ref own_base = Ref::steal(PyUnicode_Substring(stem, 0, own_split));
    Ref file_base = Ref::steal(PyUnicode_Substring(file_stem.get(), 0, file_split));
    return compare(own_base.get(), file_base.get(), Py_EQ);
}

// Deletes all but the newest backupCount backups of the active file. A
// backup is an entry of its directory named "<stem>_...<ext>" (the stem
// cut short as backup_base cuts it) that belongs to this user: entries of
// other users in a shared directory are neither counted nor removed. An
// entry that cannot be read is skipped, a listing that fails ends the
// pruning, and backups that cannot be removed are reported in one line.
//
// The same listing gives back the private names that rollovers of the same
// base left when their process ended between rename and link.
Ref cleanup_old_backups(Args& args) {
    PyObject* self = args.self();
    except_exception([&] {
        Ref os = module_global(LM_TEXT("os"));
        Ref path = os_path();
        Ref filename = getattr(self, LM_TEXT("baseFilename"));
        Ref base_dir = call_method(path.get(), LM_TEXT("dirname"), {filename.get()});
        Ref base_name = call_method(path.get(), LM_TEXT("basename"), {filename.get()});
        Ref parts = call_method(path.get(), LM_TEXT("splitext"), {base_name.get()});
        Ref name_without_ext = Ref::steal(PySequence_GetItem(parts.get(), 0));
        Ref ext = Ref::steal(PySequence_GetItem(parts.get(), 1));
        Ref file_parts = call_method(path.get(), LM_TEXT("splitext"), {filename.get()});
        Ref plain_base = Ref::steal(PySequence_GetItem(file_parts.get(), 0));
        Ref base = backup_base(plain_base.get(), ext.get());
        Ref backup_stem = call_method(path.get(), LM_TEXT("basename"), {base.get()});
        Ref prefix = Ref::steal(PyNumber_Add(backup_stem.get(), LM_TEXT("_")));

        Ref backup_files = Ref::steal(PyList_New(0));
        Ref listing = call_method(os.get(), LM_TEXT("listdir"), {base_dir.get()});
        for_each(listing.get(), [&](const Ref& f) {
            const PrivateName left = parse_private_name(f.get());
            if (left.file) {
                except_exception([&] {
                    if (same_base(path.get(), left.file.get(), base_name.get(), name_without_ext.get(), ext.get())) {
                        give_back(base_dir.get(), f.get(), left, base_name.get());
                    }
                });
                return;
            }
            if (!truthy(call_method(f.get(), LM_TEXT("startswith"), {prefix.get()}).get()) ||
                !truthy(call_method(f.get(), LM_TEXT("endswith"), {ext.get()}).get())) {
                return;
            }
            Ref full_path = call_method(path.get(), LM_TEXT("join"), {base_dir.get(), f.get()});
            except_exception([&] {
                Ref st = call_method(os.get(), LM_TEXT("lstat"), {full_path.get()});
                if (!owned_by_this_user(st.get())) {
                    return;
                }
                Ref mtime = getattr(st.get(), LM_TEXT("st_mtime"));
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
        Ref first_failed;
        Ref first_reason;
        long long failures = 0;
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* file_path = PyTuple_GET_ITEM(PyList_GET_ITEM(surplus.get(), i), 0);
            except_exception([&] { call(remove.get(), {file_path}); },
                             [&](const Caught& e) {
                                 if (PyErr_GivenExceptionMatches(e.value(), PyExc_FileNotFoundError) != 0) {
                                     return;  // removed by someone else meanwhile
                                 }
                                 if (failures++ == 0) {
                                     first_failed = Ref::retain(file_path);
                                     first_reason = str(e.value());
                                 }
                             });
        }
        if (failures > 0) {
            report_kept_backups(first_failed.get(), first_reason.get(), failures);
        }
    });
    return none();
}

constexpr const char* kSelf[] = {"self"};

}  // namespace

// io is loaded while the interpreter starts: taken from sys.modules without
// an import that an import hook would see. Without it, or without one of the
// classes, every size test asks tell().
void init_write_stack() {
    if (write_stack().file) {
        return;
    }
    Ref io = Ref::steal(PyImport_GetModule(LM_TEXT("io")));
    if (!io) {
        if (PyErr_Occurred()) {
            raise_current();
        }
        return;
    }
    WriteStack stack;
    if (optional_attr(io.get(), LM_TEXT("TextIOWrapper"), stack.text) &&
        optional_attr(io.get(), LM_TEXT("BufferedWriter"), stack.buffered) &&
        optional_attr(io.get(), LM_TEXT("FileIO"), stack.file)) {
        process_state<WriteStack>() = stack;
    }
}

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
