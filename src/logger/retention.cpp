// The retention thread of a Logger and the sweep it runs.
//
// One daemon thread per Logger runs a pass at once and then after every
// sleep of cleanup_interval seconds. A pass lists the matching files of
// log_dir, deletes those modified before the cutoff (now - max_days days),
// then keeps only the five newest of each calendar day. Every per-file
// step is guarded: a file that vanishes or cannot be deleted is skipped.
//
// Two guards keep the sweep from destroying live output where the platform
// would let it: a file that a handler of this process holds open is never
// deleted, nor is an active file <base>_<pid>.log whose process still runs
// (seen in /proc where there is one, else asked with a null signal; on
// Windows the system itself refuses to delete an open file). A rollover's
// private name "<file>.<pid>.rollover" is no candidate at all: it is given
// back as a backup once its process has ended.
// Such a file stays a candidate and keeps its place among the five of its
// day, as a file whose deletion the platform refuses does.
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "core/flow.hpp"
#include "handler/backup_names.hpp"
#include "logger/logger.hpp"

namespace lm::logger {

namespace {

// ---- live files ----------------------------------------------------------------

class LiveFiles {
public:
    LiveFiles(PyObject* self, PyObject* base_text) : base_text_(Ref::retain(base_text)) {
        os_path_ = os_path();
        open_files_ = Ref::steal(PySet_New(nullptr));

        // Every handler on a logger of the registry (and the root logger)
        // that has a file name and an open stream.
        Ref logging = module_global(LM_TEXT("logging"));
        Ref logger_class = getattr(logging.get(), LM_TEXT("Logger"));
        Ref manager = getattr(logger_class.get(), LM_TEXT("manager"));
        Ref registry = getattr(manager.get(), LM_TEXT("loggerDict"));
        Ref loggers = Ref::steal(PySequence_List(call_method(registry.get(), LM_TEXT("values")).get()));
        Ref root = getattr(logging.get(), LM_TEXT("root"));
        check(PyList_Append(loggers.get(), root.get()));
        const Py_ssize_t n = PyList_GET_SIZE(loggers.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref candidate = Ref::retain(PyList_GET_ITEM(loggers.get(), i));
            if (check(PyObject_IsInstance(candidate.get(), logger_class.get())) == 0) {
                continue;  // a placeholder of the registry
            }
            Ref handlers = Ref::steal(
                PySequence_List(getattr(candidate.get(), LM_TEXT("handlers")).get()));
            const Py_ssize_t m = PyList_GET_SIZE(handlers.get());
            for (Py_ssize_t j = 0; j < m; ++j) {
                Ref handler = Ref::retain(PyList_GET_ITEM(handlers.get(), j));
                add_handler(handler.get());
            }
        }
        // This Logger's own file handler, even when a later Logger of the
        // same name has detached it.
        Ref own;
        if (optional_attr(self, LM_TEXT("file_handler"), own)) {
            add_handler(own.get());
        }

        Ref os_name = getattr(module_global(LM_TEXT("os")).get(), LM_TEXT("name"));
        check_pids_ = !compare(os_name.get(), LM_TEXT("nt"), Py_EQ);
    }

    // True when deleting `path` could destroy a live handler's output.
    bool protects(PyObject* path) const {
        if (check(PySet_Contains(open_files_.get(), key_of(path).get())) != 0) {
            return true;
        }
        if (!check_pids_) {
            return false;  // the platform refuses to delete an open file
        }
        Ref pid = active_file_pid(path);
        if (!pid) {
            return false;
        }
        return handler::process_runs(pid.get());
    }

private:
    Ref key_of(PyObject* path) const {
        Ref absolute = call_method(os_path_.get(), LM_TEXT("abspath"), {path});
        return call_method(os_path_.get(), LM_TEXT("normcase"), {absolute.get()});
    }

    void add_handler(PyObject* handler) {
        except_exception([&] {
            Ref file_name;
            Ref stream;
            if (!optional_attr(handler, LM_TEXT("baseFilename"), file_name) ||
                !optional_attr(handler, LM_TEXT("stream"), stream) || stream.get() == Py_None) {
                return;
            }
            check(PySet_Add(open_files_.get(), key_of(file_name.get()).get()));
        });
    }

    // The process id in a name <base>_<digits>.log, or null.
    Ref active_file_pid(PyObject* path) const {
        Ref name = getattr(path, LM_TEXT("name"));
        if (!PyUnicode_Check(name.get())) {
            return Ref();
        }
        const Py_ssize_t length = PyUnicode_GET_LENGTH(name.get());
        const Py_ssize_t prefix = PyUnicode_GET_LENGTH(base_text_.get()) + 1;  // base + "_"
        const Py_ssize_t digits_end = length - 4;                               // ".log"
        if (digits_end <= prefix) {
            return Ref();
        }
        Ref head = Ref::steal(PyUnicode_Substring(name.get(), 0, prefix));
        Ref expected_head = concat({base_text_.get(), LM_TEXT("_")});
        Ref tail = Ref::steal(PyUnicode_Substring(name.get(), digits_end, length));
        if (!compare(head.get(), expected_head.get(), Py_EQ) ||
            !compare(tail.get(), LM_TEXT(".log"), Py_EQ)) {
            return Ref();
        }
        for (Py_ssize_t i = prefix; i < digits_end; ++i) {
            const Py_UCS4 c = PyUnicode_ReadChar(name.get(), i);
            if (c < '0' || c > '9') {
                return Ref();
            }
        }
        Ref digits = Ref::steal(PyUnicode_Substring(name.get(), prefix, digits_end));
        return Ref::steal(PyLong_FromUnicodeObject(digits.get(), 10));
    }

    Ref base_text_;
    Ref os_path_;
    Ref open_files_;
    bool check_pids_ = false;
};

// ---- one pass ------------------------------------------------------------------

// Deletes `path` unless a live handler writes it; failures are ignored.
void delete_quietly(PyObject* path, const LiveFiles* live, bool test_exists) {
    except_exception([&] {
        if (test_exists && !truthy(call_method(path, LM_TEXT("exists")).get())) {
            return;
        }
        if (live->protects(path)) {
            return;
        }
        call_method(path, LM_TEXT("unlink"));
    });
}

// The prefix of the names a pass lists: the base name, or, where backup
// names of the base are too long for the file system and cut short (see
// handler::backup_base), the part of it that every process's cut backups
// keep (with a process id of up to ten digits).
Ref listing_prefix(PyObject* self, PyObject* base_text) {
    Ref prefix = Ref::retain(base_text);
    except_exception([&] {
        PyObject* longest_pid = LM_TEXT("_9999999999");
        Ref directory = format(getattr(self, LM_TEXT("log_dir")).get());
        Ref stem = concat({base_text, longest_pid});
        Ref path_module = os_path();
        Ref probe = call_method(path_module.get(), LM_TEXT("join"), {directory.get(), stem.get()});
        Ref cut = handler::backup_base(probe.get(), LM_TEXT(".log"));
        Ref name = call_method(path_module.get(), LM_TEXT("basename"), {cut.get()});
        const Py_ssize_t kept = PyUnicode_GetLength(name.get()) - PyUnicode_GetLength(longest_pid);
        if (kept > 0 && kept < PyUnicode_GetLength(base_text)) {
            prefix = Ref::steal(PyUnicode_Substring(base_text, 0, kept));
        }
    });
    return prefix;
}

Ref cleanup_old_logs(Args& args) {
    PyObject* self = args.self();

    Ref now = call_method(module_global(LM_TEXT("datetime")).get(), LM_TEXT("now"));
    Ref max_days = getattr(self, LM_TEXT("max_days"));
    Ref delta = call(module_global(LM_TEXT("timedelta")).get(), {}, {{LM_TEXT("days"), max_days.get()}});
    Ref cutoff = Ref::steal(PyNumber_Subtract(now.get(), delta.get()));

    Ref base_text = format(getattr(self, LM_TEXT("log_base_name")).get());
    Ref pattern = concat({listing_prefix(self, base_text.get()).get(), LM_TEXT("*.log*")});
    Ref exact_name = concat({base_text.get(), LM_TEXT(".log")});

    // The candidate list is complete before anything is deleted.
    Ref files = Ref::steal(PyList_New(0));
    {
        Ref listing = call_method(getattr(self, LM_TEXT("log_dir")).get(), LM_TEXT("glob"),
                                  {pattern.get()});
        for_each(listing.get(), [&](const Ref& path) {
            except_exception([&] {
                Ref name = getattr(path.get(), LM_TEXT("name"));
                if (compare(name.get(), exact_name.get(), Py_EQ)) {
                    return;
                }
                const handler::PrivateName left = handler::parse_private_name(name.get());
                if (left.file) {
                    // A rollover's private name is never a candidate: a
                    // live process is moving it to a backup, and one whose
                    // process has ended is given back as a backup here.
                    Ref directory = getattr(self, LM_TEXT("log_dir"));
                    Ref shown = format(directory.get());
                    handler::give_back(shown.get(), name.get(), left, nullptr);
                    return;
                }
                Ref stat = call_method(path.get(), LM_TEXT("stat"));
                Ref stamp = getattr(stat.get(), LM_TEXT("st_mtime"));
                Ref mtime = call_method(module_global(LM_TEXT("datetime")).get(), LM_TEXT("fromtimestamp"),
                                        {stamp.get()});
                Ref pair = make_tuple({path.get(), mtime.get()});
                check(PyList_Append(files.get(), pair.get()));
            });
        });
    }
    const Py_ssize_t count = PyList_GET_SIZE(files.get());
    // Which files live handlers write is asked only when there is something
    // that could be deleted.
    std::optional<LiveFiles> live_files;
    if (count > 0) {
        live_files.emplace(self, base_text.get());
    }
    const LiveFiles* live = live_files ? &*live_files : nullptr;

    // Age phase.
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref pair = Ref::retain(PyList_GET_ITEM(files.get(), i));
        PyObject* path = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* mtime = PyTuple_GET_ITEM(pair.get(), 1);
        if (compare(mtime, cutoff.get(), Py_LT)) {
            delete_quietly(path, live, false);
        }
    }

    // Grouping by local calendar day, every pair included.
    Ref defaultdict = import_from("collections", "defaultdict");
    Ref by_day = call(defaultdict.get(), {module_global(LM_TEXT("list")).get()});
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref pair = Ref::retain(PyList_GET_ITEM(files.get(), i));
        PyObject* path = PyTuple_GET_ITEM(pair.get(), 0);
        PyObject* mtime = PyTuple_GET_ITEM(pair.get(), 1);
        Ref day_key = call_method(mtime, LM_TEXT("strftime"), {LM_TEXT("%Y-%m-%d")});
        Ref bucket = Ref::steal(PyObject_GetItem(by_day.get(), day_key.get()));
        Ref entry = make_tuple({path, mtime});
        call_method(bucket.get(), LM_TEXT("append"), {entry.get()});
    }

    // Per-day phase: newest first (a stable sort keeps the listing order of
    // equal times), all but the first five go.
    Ref items = Ref::steal(
        PySequence_List(call_method(by_day.get(), LM_TEXT("items")).get()));
    const Py_ssize_t days = PyList_GET_SIZE(items.get());
    for (Py_ssize_t d = 0; d < days; ++d) {
        Ref item = Ref::retain(PyList_GET_ITEM(items.get(), d));
        Ref day_files = Ref::steal(PySequence_GetItem(item.get(), 1));
        Ref key = make_function(kSecondItem, LM_TEXT("Logger._cleanup_old_logs.<locals>.<lambda>"));
        call_method(day_files.get(), LM_TEXT("sort"), {},
                    {{LM_TEXT("key"), key.get()}, {LM_TEXT("reverse"), Py_True}});
        Ref surplus = Ref::steal(PySequence_GetSlice(day_files.get(), 5, PY_SSIZE_T_MAX));
        for_each(surplus.get(), [&](const Ref& pair) {
            Ref path = Ref::steal(PySequence_GetItem(pair.get(), 0));
            delete_quietly(path.get(), live, true);
        });
    }
    return none();
}

// ---- the thread ----------------------------------------------------------------

// After a failed pass or sleep: a pause of cleanup_interval seconds held
// between 1 and 60 when it is a usable number, else 5 seconds, so that a
// pass that fails every time does not keep a processor busy.
void pause_after_failure(PyObject* self) {
    double seconds = 5.0;
    except_exception([&] {
        Ref interval = getattr(self, LM_TEXT("cleanup_interval"));
        if (PyLong_Check(interval.get()) || PyFloat_Check(interval.get())) {
            const double value = PyFloat_AsDouble(interval.get());
            if (value == -1.0 && PyErr_Occurred()) {
                raise_current();
            }
            if (std::isfinite(value) && value > 0.0) {
                seconds = value < 1.0 ? 1.0 : (value > 60.0 ? 60.0 : value);
            }
        }
    });
    const bool slept = except_exception([&] {
        Ref pause = Ref::steal(PyFloat_FromDouble(seconds));
        call_method(module_global(LM_TEXT("time")).get(), LM_TEXT("sleep"), {pause.get()});
    });
    if (!slept) {
        // time.sleep itself is unusable: wait here, without the GIL.
        Py_BEGIN_ALLOW_THREADS
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        Py_END_ALLOW_THREADS
    }
}

Ref cleanup_worker(Args& args) {
    PyObject* self = args.closure();
    for (;;) {
        const bool completed = except_exception([&] {
            call_method(self, LM_TEXT("_cleanup_old_logs"));
            Ref interval = getattr(self, LM_TEXT("cleanup_interval"));
            call_method(module_global(LM_TEXT("time")).get(), LM_TEXT("sleep"), {interval.get()});
        });
        if (!completed) {
            pause_after_failure(self);
        }
    }
}

const FunctionSpec kCleanupWorker{"cleanup_worker", nullptr, {}, nullptr, nullptr, cleanup_worker};

Ref start_cleanup_thread(Args& args) {
    Ref worker = make_function(kCleanupWorker,
                               LM_TEXT("Logger._start_cleanup_thread.<locals>.cleanup_worker"),
                               nullptr, args.self());
    Ref thread_class = getattr(module_global(LM_TEXT("threading")).get(), LM_TEXT("Thread"));
    Ref cleanup_thread = call(thread_class.get(), {},
                                  {{LM_TEXT("target"), worker.get()}, {LM_TEXT("daemon"), Py_True}});
    call_method(cleanup_thread.get(), LM_TEXT("start"));
    return none();
}

Ref force_cleanup(Args& args) {
    call_method(args.self(), LM_TEXT("_cleanup_old_logs"));
    return none();
}

constexpr const char* kSelfOnly[] = {"self"};

}  // namespace

const FunctionSpec kStartCleanupThread{"_start_cleanup_thread", "자동 정리 스레드 시작", kSelfOnly,
                                       nullptr, nullptr, start_cleanup_thread};
const FunctionSpec kCleanupOldLogs{"_cleanup_old_logs",
                                   "오래된 로그(> max_days) 및 날짜별 최대 10개 초과분 정리",
                                   kSelfOnly, nullptr, nullptr, cleanup_old_logs};
const FunctionSpec kForceCleanup{"force_cleanup", "수동 정리 실행", kSelfOnly, nullptr, nullptr,
                                 force_cleanup};

}  // namespace lm::logger
