// Logger.__init__ and the two handler set-up methods.
//
// The constructor derives the log directory, the base name and the
// per-process file name from log_file, configures the named logger of the
// registry (level, no propagation, no earlier handlers), attaches a console
// handler and a rotating file handler, and starts the retention thread as
// its last step. Every sibling method is reached through the instance, so a
// subclass may replace any of them.
#include <cmath>

#include "handler/defaults.hpp"
#include "logger/formats.hpp"
#include "core/flow.hpp"
#include "logger/logger.hpp"

namespace lm::logger {

namespace {

LM_PARAMS(InitParams, self, gui_logger, log_file, logger_name, file_log_level, gui_log_level, max_days, cleanup_interval);
LM_PARAMS(ConsoleParams, self, level);
LM_PARAMS(FileParams, self, log_file, level);

Ref path_of(PyObject* value) { return call(module_global(LM_TEXT("Path")).get(), {value}); }

// max_days and cleanup_interval are only used by the retention thread, where
// a value it cannot use fails every pass without a word. So they are checked
// here: an int or a float (a bool is a flag, not a count), finite, and not
// negative; with `zero_allowed` false (an interval) not zero either.
void check_duration(PyObject* value, const char* name, const char* unit, bool zero_allowed) {
    const bool number = (PyLong_Check(value) && !PyBool_Check(value)) || PyFloat_Check(value);
    if (!number) {
        PyErr_Format(PyExc_TypeError, "%s must be a number of %s (an int or a float), not %.200s", name,
                     unit, TypeName(Py_TYPE(value)).c_str());
        raise_current();
    }
    bool usable = false;
    if (PyFloat_Check(value)) {
        const double amount = PyFloat_AS_DOUBLE(value);
        usable = std::isfinite(amount) && (zero_allowed ? amount >= 0.0 : amount > 0.0);
    } else {
        Ref zero = integer(0);
        usable = compare(value, zero.get(), zero_allowed ? Py_GE : Py_GT);
    }
    if (!usable) {
        PyErr_Format(PyExc_ValueError, "%s must be a finite number of %s %s, not %R", name, unit,
                     zero_allowed ? "(0 or more)" : "greater than 0", value);
        raise_current();
    }
}

// The arguments that would otherwise be accepted and then quietly do less:
// a callback that can never be called, a log_file with no name in it (the
// file would be "_<pid>.log", and retention's pattern "*.log*" would take
// every log file of the directory), a logger named "None".
void check_arguments(Args& args, PyObject* log_file) {
    check_callback(args[InitParams::gui_logger]);
    {
        Ref stem = getattr(path_of(log_file).get(), LM_TEXT("stem"));
        if (!truthy(stem.get())) {
            PyErr_Format(PyExc_ValueError, "log_file must name a file, not %R", log_file);
            raise_current();
        }
    }
    if (args[InitParams::logger_name] == Py_None) {
        raise(PyExc_TypeError, "logger_name must be a name (a str), not None");
    }
    check_duration(args[InitParams::max_days], "max_days", "days", true);
    check_duration(args[InitParams::cleanup_interval], "cleanup_interval", "seconds", false);
}

Ref init(Args& args) {
    PyObject* self = args.self();
    PyObject* gui_logger = args[InitParams::gui_logger];
    PyObject* logger_name = args[InitParams::logger_name];
    // Any path-like object; a level name as logging's setLevel takes it.
    Ref log_file_text =
        call_method(module_global(LM_TEXT("os")).get(), LM_TEXT("fsdecode"), {args[InitParams::log_file]});
    PyObject* log_file = log_file_text.get();
    Ref file_level = checked_level(args[InitParams::file_log_level]);
    PyObject* file_log_level = file_level.get();
    Ref gui_level = checked_level(args[InitParams::gui_log_level]);
    check_arguments(args, log_file);

    setattr(self, LM_TEXT("gui_logger"), gui_logger);
    setattr(self, LM_TEXT("file_log_level"), file_log_level);
    setattr(self, LM_TEXT("gui_log_level"), gui_level.get());
    setattr(self, LM_TEXT("max_days"), args[InitParams::max_days]);
    setattr(self, LM_TEXT("cleanup_interval"), args[InitParams::cleanup_interval]);

    {
        Ref parent = getattr(path_of(log_file).get(), LM_TEXT("parent"));
        setattr(self, LM_TEXT("log_dir"), parent.get());
    }
    {
        Ref stem = getattr(path_of(log_file).get(), LM_TEXT("stem"));
        setattr(self, LM_TEXT("log_base_name"), stem.get());
    }
    {
        Ref log_dir = getattr(self, LM_TEXT("log_dir"));
        Ref mkdir = getattr(log_dir.get(), LM_TEXT("mkdir"));
        call(mkdir.get(), {}, {{LM_TEXT("parents"), Py_True}, {LM_TEXT("exist_ok"), Py_True}});
    }

    Ref pid = call_method(module_global(LM_TEXT("os")).get(), LM_TEXT("getpid"));

    // base_name = log_file[:-4] if log_file.endswith(".log") else log_file
    Ref base_name;
    if (truthy(call_method(log_file, LM_TEXT("endswith"), {LM_TEXT(".log")}).get())) {
        Ref minus_four = integer(-4);
        Ref slice = Ref::steal(PySlice_New(nullptr, minus_four.get(), nullptr));
        base_name = Ref::steal(PyObject_GetItem(log_file, slice.get()));
    } else {
        base_name = Ref::retain(log_file);
    }

    {
        Ref stem = getattr(path_of(base_name.get()).get(), LM_TEXT("stem"));
        Ref name = concat({format(stem.get()).get(), LM_TEXT("_"), format(pid.get()).get(),
                           LM_TEXT(".log")});
        Ref log_dir = getattr(self, LM_TEXT("log_dir"));
        Ref actual = Ref::steal(PyNumber_TrueDivide(log_dir.get(), name.get()));
        setattr(self, LM_TEXT("actual_log_file"), actual.get());
    }

    {
        Ref name = concat({format(logger_name).get(), LM_TEXT("_"), format(pid.get()).get()});
        Ref named = call_method(module_global(LM_TEXT("logging")).get(), LM_TEXT("getLogger"), {name.get()});
        setattr(self, LM_TEXT("logger"), named.get());
    }
    call_method(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("setLevel"), {file_log_level});
    setattr(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("propagate"), Py_False);
    {
        // The earlier handlers are detached, neither flushed nor closed.
        Ref handlers = getattr(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("handlers"));
        Ref all = Ref::steal(PySequence_GetSlice(handlers.get(), 0, PY_SSIZE_T_MAX));
        for_each(all.get(), [&](const Ref& handler) {
            call_method(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("removeHandler"),
                        {handler.get()});
        });
    }

    setattr(self, LM_TEXT("simple_format"), LM_TEXT(kSimpleFormat));
    setattr(self, LM_TEXT("detailed_format"), LM_TEXT(kDetailedFormat));

    call_method(self, LM_TEXT("_add_console_handler"), {file_log_level});
    {
        Ref actual = getattr(self, LM_TEXT("actual_log_file"));
        Ref file_name = str(actual.get());
        call_method(self, LM_TEXT("_add_file_handler"), {file_name.get(), file_log_level});
    }
    register_for_fork(self, pid.get());
    call_method(self, LM_TEXT("_start_cleanup_thread"));
    return none();
}

Ref add_console_handler(Args& args) {
    PyObject* self = args.self();
    PyObject* level = args[ConsoleParams::level];
    Ref handler = call_method(module_global(LM_TEXT("logging")).get(), LM_TEXT("StreamHandler"));
    call_method(handler.get(), LM_TEXT("setLevel"), {level});
    Ref formatter = formatter_for_level(self, level);
    call_method(handler.get(), LM_TEXT("setFormatter"), {formatter.get()});
    call_method(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("addHandler"), {handler.get()});
    return none();
}

Ref add_file_handler(Args& args) {
    PyObject* self = args.self();
    Ref log_file = Ref::retain(args[FileParams::log_file]);
    PyObject* level = args[FileParams::level];

    // A name without the ".log" ending gets its last extension replaced.
    if (!truthy(call_method(log_file.get(), LM_TEXT("endswith"), {LM_TEXT(".log")}).get())) {
        Ref path = os_path();
        Ref parts = call_method(path.get(), LM_TEXT("splitext"), {log_file.get()});
        Ref unpacked = Ref::steal(PySequence_Tuple(parts.get()));
        const Py_ssize_t count = PyTuple_GET_SIZE(unpacked.get());
        if (count < 2) {
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                         count);
            raise_current();
        }
        if (count > 2) {
            raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
        log_file = Ref::steal(
            PyNumber_Add(PyTuple_GET_ITEM(unpacked.get(), 0), LM_TEXT(".log")));
    }

    Ref handler_class = module_global(LM_TEXT("WindowsSafeRotatingFileHandler"));
    Ref max_bytes = integer(handler::kDefaultMaxBytes);
    Ref backups = integer(handler::kDefaultBackupCount);
    Ref handler = call(handler_class.get(), {log_file.get()},
                       {{LM_TEXT("maxBytes"), max_bytes.get()},
                        {LM_TEXT("backupCount"), backups.get()},
                        {LM_TEXT("encoding"), LM_TEXT(handler::kDefaultEncoding)}});
    call_method(handler.get(), LM_TEXT("setLevel"), {level});
    Ref formatter = formatter_for_level(self, level);
    call_method(handler.get(), LM_TEXT("setFormatter"), {formatter.get()});
    call_method(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("addHandler"), {handler.get()});
    setattr(self, LM_TEXT("file_handler"), handler.get());
    return none();
}


}  // namespace

Ref formatter_for_level(PyObject* self, PyObject* level) {
    Ref logging = module_global(LM_TEXT("logging"));
    Ref debug = getattr(logging.get(), LM_TEXT("DEBUG"));
    const bool detailed = compare(level, debug.get(), Py_LE);
    Ref fmt = getattr(self, detailed ? LM_TEXT("detailed_format") : LM_TEXT("simple_format"));
    return call_method(logging.get(), LM_TEXT("Formatter"), {fmt.get()});
}

const FunctionSpec kInit{
    "__init__",
    "\n        개선된 Logger 초기화 (서버/CLI용)\n"
    "        :param gui_logger: 선택적 콜백 함수(메시지 수신용)\n"
    "        :param log_file: 로그 파일 이름\n"
    "        :param logger_name: 로거 이름\n"
    "        :param file_log_level: 파일 로거의 로그 레벨\n"
    "        :param gui_log_level: 콜백 호출 로그 레벨(기본 INFO)\n"
    "        :param max_days: 로그 파일 보관 일수 (기본 3일)\n"
    "        :param cleanup_interval: 정리 작업 간격(초, 기본 1시간)\n"
    "        ",
    InitParams::names,
    nullptr,
    nullptr,
    init};
const FunctionSpec kAddConsoleHandler{"_add_console_handler", "콘솔 핸들러 추가", ConsoleParams::names,
                                      nullptr, nullptr, add_console_handler};
const FunctionSpec kAddFileHandler{"_add_file_handler",
                                   "파일 크기 기반 로테이팅 + 수명 관리 (Windows 호환)",
                                   FileParams::names, nullptr, nullptr, add_file_handler};

}  // namespace lm::logger
