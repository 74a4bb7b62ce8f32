// The names a rollover gives files, and the private names it moves the
// active file through: how they are made, how they are read back, and how a
// private name that a process left behind becomes a backup again.
#pragma once

#include "core/ref.hpp"

namespace lm::handler {

// How many numbered alternatives a rollover tries when the backup name of
// its second is taken (a rollover earlier in the same second, a leftover,
// an entry someone else planted there).
constexpr int kMaxBackupSuffix = 1000;

// Whether the module runs on Windows (os.name == "nt"), where a rename never
// replaces and there is no O_NOFOLLOW.
bool on_windows();

// os.path.lexists(candidate): an entry of any kind, a dangling link
// included, is there.
bool lexists(PyObject* candidate);

// The backup name of a rollover's n-th try: "<base>_<timestamp><ext>", then
// "<base>_<timestamp>_<n><ext>". The numbered names keep the prefix and the
// extension, so pruning and retention treat them like any other backup.
Ref backup_name(PyObject* base, PyObject* timestamp, PyObject* ext);
Ref backup_name(PyObject* base, PyObject* timestamp, PyObject* ext, int n);

// The `base` (directory included) that backups of the file "<base><ext>"
// are named from: `base` itself while "<base>_<timestamp><ext>" fits the
// file system's limit on a name, else `base` with its final component cut
// short, keeping a trailing "_<digits>" (the process id of a Logger's file),
// so that every numbered name fits too.
Ref backup_base(PyObject* base, PyObject* ext);

// The position of a trailing "_<digits>" of `stem` (a Logger's file names
// end with the process id so), or -1.
Py_ssize_t pid_suffix_start(PyObject* stem);

// What os.lstat or os.fstat answered, `st`: a regular file; one of this
// user's (always true where there are no user ids).
bool is_regular_file(PyObject* st);
bool owned_by_this_user(PyObject* st);

// A private name of process `pid` for `filename`: "<filename>.<pid>.rollover",
// then "<filename>.<pid>-<n>.rollover".
Ref private_name(PyObject* filename, PyObject* pid, int n);

// The parts of a private name "<file>.<pid>[-<n>].rollover" (a name, no
// directory): the file's name and the process id. `file` is empty when
// `name` is no private name.
struct PrivateName {
    Ref file;
    Ref pid;
    int n = 0;
};
PrivateName parse_private_name(PyObject* name);

// Whether process `pid` still runs: seen in /proc where there is one, else
// asked with a null signal. Always true on Windows, where the question would
// end the process (and no private names are made there).
bool process_runs(PyObject* pid);

// Moves the file at the private name `own` (of this process) to the first
// free backup name: a hard link that fails on a taken name, then the
// private name removed (a removal that fails leaves a second link of a
// backup, which pruning clears later). Where hard links are refused, a
// rename after a test of the name. Raises when every name is taken.
void private_to_backup(PyObject* own, PyObject* base, PyObject* timestamp, PyObject* ext);

// Gives the private name `name` of `directory` back as a backup of its file,
// named after its modification time, if it is a regular file of this user
// whose process has ended (or, with `own_file` set, a leftover of this
// process for that file). Claimed first by a rename to a private name of
// this process, so that two processes never both give it back. Raises on
// failures; callers keep it quiet.
void give_back(PyObject* directory, PyObject* name, const PrivateName& parts, PyObject* own_file);

}  // namespace lm::handler
