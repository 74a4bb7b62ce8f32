// Backup names, private rollover names, and the giving back of private names
// that a process left behind (killed between its rename and its link).
#include "handler/backup_names.hpp"

#include <algorithm>

#include "core/flow.hpp"
#include "core/py.hpp"

namespace lm::handler {

namespace {

// "%Y%m%d_%H%M%S" is always 15 characters; this sample stands for any
// time stamp when a name's length is measured.
constexpr const char* kStampSample = "00000000_000000";

Ref os_module() { return module_global(LM_TEXT("os")); }

long long as_long(PyObject* number) {
    const long long value = PyLong_AsLongLong(number);
    if (value == -1 && PyErr_Occurred()) {
        raise_current();
    }
    return value;
}

long long stat_field(PyObject* st, PyObject* name) { return as_long(getattr(st, name).get()); }

bool is_digit(PyObject* text, Py_ssize_t i) {
    const Py_UCS4 c = PyUnicode_ReadChar(text, i);
    return c >= '0' && c <= '9';
}

Ref substring(PyObject* text, Py_ssize_t start, Py_ssize_t end) {
    return Ref::steal(PyUnicode_Substring(text, start, end));
}

// The length of `name` as the file system stores it, in bytes.
Py_ssize_t encoded_length(PyObject* name) {
    Ref encoded = call_method(os_module().get(), LM_TEXT("fsencode"), {name});
    return PyBytes_Size(encoded.get());
}

// The file system's limit on one name in `directory`, in bytes: what
// pathconf answers where there is one, else 255.
Py_ssize_t name_max(PyObject* directory) {
    Py_ssize_t limit = 255;
    except_exception([&] {
        Ref pathconf;
        if (!optional_attr(os_module().get(), LM_TEXT("pathconf"), pathconf)) {
            return;
        }
        Ref value = call(pathconf.get(), {directory, LM_TEXT("PC_NAME_MAX")});
        const long long answer = as_long(value.get());
        if (answer > 0) {
            limit = static_cast<Py_ssize_t>(answer);
        }
    });
    return limit;
}

// What became of one try to give a file a backup name.
enum class Link { made, taken, refused };

// os.link(src, backup), never following a link at src: fails with
// FileExistsError when the name is taken, atomically, even if another
// process takes it at the same moment, and never writes through an entry
// planted there. Refused where the file system has no hard links. A
// source that is gone raises.
Link link_no_replace(PyObject* os, PyObject* src, PyObject* backup) {
    try {
        Ref link = getattr(os, LM_TEXT("link"));
        Ref follows = getattr(os, LM_TEXT("supports_follow_symlinks"));
        if (check(PySequence_Contains(follows.get(), link.get())) != 0) {
            call(link.get(), {src, backup}, {Kw{LM_TEXT("follow_symlinks"), Py_False}});
        } else {
            call(link.get(), {src, backup});
        }
        return Link::made;
    } catch (const PyErrOccurred&) {
        if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
            PyErr_Clear();
            return Link::taken;
        }
        if (!PyErr_ExceptionMatches(PyExc_OSError) || PyErr_ExceptionMatches(PyExc_FileNotFoundError)) {
            throw;
        }
        PyErr_Clear();
        return Link::refused;
    }
}

[[noreturn]] void no_free_name(PyObject* base, PyObject* timestamp, PyObject* ext) {
    Ref first = backup_name(base, timestamp, ext);
    PyErr_Format(PyExc_FileExistsError, "no free backup name for %U", first.get());
    raise_current();
}

}  // namespace

bool on_windows() {
    Ref name = getattr(os_module().get(), LM_TEXT("name"));
    return compare(name.get(), LM_TEXT("nt"), Py_EQ);
}

bool lexists(PyObject* candidate) {
    return truthy(call_method(os_path().get(), LM_TEXT("lexists"), {candidate}).get());
}

Ref backup_name(PyObject* base, PyObject* timestamp, PyObject* ext) {
    return concat({base, LM_TEXT("_"), timestamp, ext});
}

Ref backup_name(PyObject* base, PyObject* timestamp, PyObject* ext, int n) {
    if (n == 0) {
        return backup_name(base, timestamp, ext);
    }
    Ref shown = str(integer(n).get());
    return concat({base, LM_TEXT("_"), timestamp, LM_TEXT("_"), shown.get(), ext});
}

Py_ssize_t pid_suffix_start(PyObject* stem) {
    const Py_ssize_t length = PyUnicode_GetLength(stem);
    Py_ssize_t i = length;
    while (i > 0 && is_digit(stem, i - 1)) {
        --i;
    }
    if (i == length || i == 0 || PyUnicode_ReadChar(stem, i - 1) != '_') {
        return -1;
    }
    return i - 1;
}

Ref backup_base(PyObject* base, PyObject* ext) {
    Ref parts = call_method(os_path().get(), LM_TEXT("split"), {base});
    Ref directory = Ref::steal(PySequence_GetItem(parts.get(), 0));
    Ref stem = Ref::steal(PySequence_GetItem(parts.get(), 1));
    Ref sample = text(kStampSample);
    Ref plain = backup_name(stem.get(), sample.get(), ext);
    const Py_ssize_t limit = name_max(truthy(directory.get()) ? directory.get() : LM_TEXT("."));
    if (encoded_length(plain.get()) <= limit) {
        return Ref::retain(base);
    }
    // Too long: the stem is cut, its process id kept, with room for the
    // highest numbered name, so that all backups of the file share a prefix.
    const Py_ssize_t length = PyUnicode_GetLength(stem.get());
    const Py_ssize_t split_at = std::max<Py_ssize_t>(pid_suffix_start(stem.get()), 0);
    Ref head = substring(stem.get(), 0, split_at > 0 ? split_at : length);
    Ref tail = substring(stem.get(), split_at > 0 ? split_at : length, length);
    Ref longest = backup_name(tail.get(), sample.get(), ext, kMaxBackupSuffix);
    const Py_ssize_t room = limit - encoded_length(longest.get());
    Py_ssize_t keep = std::min(PyUnicode_GetLength(head.get()), room);
    while (keep > 0) {
        Ref cut = substring(head.get(), 0, keep);
        if (encoded_length(cut.get()) <= room) {
            Ref short_stem = concat({cut.get(), tail.get()});
            return call_method(os_path().get(), LM_TEXT("join"), {directory.get(), short_stem.get()});
        }
        --keep;
    }
    return Ref::retain(base);  // nothing to cut: the name stays too long
}

bool is_regular_file(PyObject* st) {
    return (stat_field(st, LM_TEXT("st_mode")) & 0170000) == 0100000;
}

bool owned_by_this_user(PyObject* st) {
    Ref geteuid;
    if (!optional_attr(os_module().get(), LM_TEXT("geteuid"), geteuid)) {
        return true;
    }
    Ref euid = call(geteuid.get());
    Ref uid = getattr(st, LM_TEXT("st_uid"));
    return compare(uid.get(), euid.get(), Py_EQ);
}

Ref private_name(PyObject* filename, PyObject* pid, int n) {
    Ref shown_pid = format(pid);
    if (n == 0) {
        return concat({filename, LM_TEXT("."), shown_pid.get(), LM_TEXT(".rollover")});
    }
    Ref shown = str(integer(n).get());
    return concat({filename, LM_TEXT("."), shown_pid.get(), LM_TEXT("-"), shown.get(), LM_TEXT(".rollover")});
}

PrivateName parse_private_name(PyObject* name) {
    PrivateName parts;
    if (!PyUnicode_Check(name)) {
        return parts;
    }
    PyObject* suffix = LM_TEXT(".rollover");
    const Py_ssize_t length = PyUnicode_GetLength(name);
    if (check(static_cast<int>(PyUnicode_Tailmatch(name, suffix, 0, length, 1))) == 0) {
        return parts;
    }
    const Py_ssize_t end = length - PyUnicode_GetLength(suffix);
    Py_ssize_t i = end;
    while (i > 0 && is_digit(name, i - 1)) {
        --i;
    }
    if (i == end) {
        return parts;
    }
    Py_ssize_t pid_start = i;
    Py_ssize_t pid_end = end;
    int n = 0;
    if (i > 0 && PyUnicode_ReadChar(name, i - 1) == '-') {
        if (end - i > 6) {
            return parts;
        }
        Ref digits = substring(name, i, end);
        n = static_cast<int>(as_long(Ref::steal(PyNumber_Long(digits.get())).get()));
        pid_end = i - 1;
        pid_start = pid_end;
        while (pid_start > 0 && is_digit(name, pid_start - 1)) {
            --pid_start;
        }
        if (pid_start == pid_end) {
            return parts;
        }
    }
    if (pid_start < 2 || PyUnicode_ReadChar(name, pid_start - 1) != '.') {
        return parts;
    }
    Ref digits = substring(name, pid_start, pid_end);
    parts.pid = Ref::steal(PyNumber_Long(digits.get()));
    parts.file = substring(name, 0, pid_start - 1);
    parts.n = n;
    return parts;
}

bool process_runs(PyObject* pid) {
    if (on_windows()) {
        return true;  // os.kill would end the process there
    }
    if (compare(pid, integer(0).get(), Py_LE)) {
        return false;  // names no process (kill would ask about a group)
    }
    Ref os = os_module();
    Ref own = call_method(os.get(), LM_TEXT("getpid"));
    if (compare(pid, own.get(), Py_EQ)) {
        return true;
    }
    Ref path = os_path();
    if (truthy(call_method(path.get(), LM_TEXT("exists"), {LM_TEXT("/proc/self")}).get())) {
        Ref proc_dir = concat({LM_TEXT("/proc/"), format(pid).get()});
        return truthy(call_method(path.get(), LM_TEXT("exists"), {proc_dir.get()}).get());
    }
    // os.kill(pid, 0) checks that the process exists and may be signalled,
    // and sends nothing. ProcessLookupError says there is no such process;
    // PermissionError says there is one, of another user. Any other failure
    // propagates.
    try {
        call_method(os.get(), LM_TEXT("kill"), {pid, integer(0).get()});
        return true;
    } catch (const PyErrOccurred&) {
        if (PyErr_ExceptionMatches(PyExc_ProcessLookupError)) {
            PyErr_Clear();
            return false;
        }
        if (PyErr_ExceptionMatches(PyExc_PermissionError)) {
            PyErr_Clear();
            return true;
        }
        throw;
    }
}

void private_to_backup(PyObject* own, PyObject* base, PyObject* timestamp, PyObject* ext) {
    Ref os = os_module();
    for (int n = 0; n <= kMaxBackupSuffix; ++n) {
        Ref backup = backup_name(base, timestamp, ext, n);
        const Link linked = link_no_replace(os.get(), own, backup.get());
        if (linked == Link::taken) {
            continue;
        }
        if (linked == Link::made) {
            // The records are in the backup now. A private name that cannot
            // be removed (gone already, or refused) is a second name of the
            // backup, which the next pruning removes: no failure.
            except_exception([&] { call_method(os.get(), LM_TEXT("unlink"), {own}); });
            return;
        }
        if (lexists(backup.get())) {
            continue;
        }
        call_method(os.get(), LM_TEXT("rename"), {own, backup.get()});
        return;
    }
    no_free_name(base, timestamp, ext);
}

void give_back(PyObject* directory, PyObject* name, const PrivateName& parts, PyObject* own_file) {
    Ref os = os_module();
    Ref path = os_path();
    Ref own_pid = call_method(os.get(), LM_TEXT("getpid"));
    if (compare(parts.pid.get(), own_pid.get(), Py_EQ)) {
        // This process's: a leftover only when it is of the file whose
        // rollover is over (the caller holds that file's lock).
        if (own_file == nullptr || !compare(parts.file.get(), own_file, Py_EQ)) {
            return;
        }
    } else if (process_runs(parts.pid.get())) {
        return;
    }
    Ref full = call_method(path.get(), LM_TEXT("join"), {directory, name});
    Ref st = call_method(os.get(), LM_TEXT("lstat"), {full.get()});
    if (!is_regular_file(st.get()) || !owned_by_this_user(st.get())) {
        return;  // not a file this user's rollover left
    }
    if (stat_field(st.get(), LM_TEXT("st_nlink")) > 1) {
        // Linked to its backup already; only the removal was missed.
        call_method(os.get(), LM_TEXT("unlink"), {full.get()});
        return;
    }
    Ref file_path = call_method(path.get(), LM_TEXT("join"), {directory, parts.file.get()});
    Ref claim;
    for (int n = 1; n <= kMaxBackupSuffix && !claim; ++n) {
        Ref candidate = private_name(file_path.get(), own_pid.get(), n);
        if (!compare(candidate.get(), full.get(), Py_EQ) && !lexists(candidate.get())) {
            claim = candidate;
        }
    }
    if (!claim) {
        return;
    }
    // Another process that gives the same name back at the same moment
    // loses this rename (FileNotFoundError) and does nothing more.
    call_method(os.get(), LM_TEXT("rename"), {full.get(), claim.get()});
    Ref mtime = getattr(st.get(), LM_TEXT("st_mtime"));
    Ref when = call_method(module_global(LM_TEXT("datetime")).get(), LM_TEXT("fromtimestamp"), {mtime.get()});
    Ref timestamp = call_method(when.get(), LM_TEXT("strftime"), {LM_TEXT("%Y%m%d_%H%M%S")});
    Ref split = call_method(path.get(), LM_TEXT("splitext"), {file_path.get()});
    Ref plain_base = Ref::steal(PySequence_GetItem(split.get(), 0));
    Ref ext = Ref::steal(PySequence_GetItem(split.get(), 1));
    Ref base = backup_base(plain_base.get(), ext.get());
    private_to_backup(claim.get(), base.get(), timestamp.get(), ext.get());
}

}  // namespace lm::handler
