// Run-time level control and the two queries of a Logger.
#include "core/flow.hpp"
#include "logger/logger.hpp"

namespace lm::logger {

namespace {

// The order here is the positional order of the Python arguments, and the enumerators index Args.
// gui_log_level comes last because the single None default in the class table belongs to it.
LM_PARAMS(SetGuiLoggerParams, self, gui_logger, gui_log_level);
LM_PARAMS(LevelParams, self, level);

// Both arguments are checked before either attribute is written, so a refused level leaves the
// previous callback in place too. None as gui_logger removes the callback, while None as
// gui_log_level keeps the level that was set before. Unlike the two level setters, this one logs
// no confirmation.
Ref set_gui_logger(Args& args) {
    PyObject* self = args.self();
    check_callback(args[SetGuiLoggerParams::gui_logger]);
    // None has to be sorted out here, since checked_level() refuses it with a TypeError. The empty
    // Ref stands for "keep the current level".
    Ref level = args[SetGuiLoggerParams::gui_log_level] != Py_None ? checked_level(args[SetGuiLoggerParams::gui_log_level]) : Ref();
    setattr(self, LM_TEXT("gui_logger"), args[SetGuiLoggerParams::gui_logger]);
    if (level) {
        setattr(self, LM_TEXT("gui_log_level"), level.get());
    }
    return none();
}

// An INFO record of the named logger: "<prefix><level name>로 변경되었습니다".
void confirm(PyObject* self, PyObject* prefix, PyObject* level) {
    Ref level_name = call(module_global(LM_TEXT("get_level_name")).get(), {level});
    Ref message = concat({prefix, format(level_name.get()).get(), LM_TEXT("로 변경되었습니다")});
    // The record goes straight to the named logger, so that logger's own level decides whether it
    // appears. After set_file_log_level("WARNING") the threshold is 30 and this INFO record, at
    // 20, is dropped.
    call_method(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("info"), {message.get()});
}

// Only the attribute changes; no handler and no logger level is touched. The number is stored even
// when a name was passed, so "INFO" becomes 20.
Ref set_gui_log_level(Args& args) {
    PyObject* self = args.self();
    Ref level = checked_level(args[LevelParams::level]);
    setattr(self, LM_TEXT("gui_log_level"), level.get());
    confirm(self, LM_TEXT("콜백 로그 레벨이 "), level.get());
    return none();
}

// True when `handler` is among the handlers this Logger attached itself and
// that are still attached: its file_handler, and its console handler, the
// first handler of exact type logging.StreamHandler on the named logger
// (the constructor attaches it before anything else). Both count only while
// file_handler is still on the named logger: once a later Logger of the
// same name has replaced them, the handlers there are not this one's.
class OwnHandlers {
public:
    // Both references stay null when self has no file_handler or when that handler is no longer in
    // `handlers`; contains() is then false for everything.
    OwnHandlers(PyObject* self, PyObject* handlers) {
        Ref file_handler;
        if (!optional_attr(self, LM_TEXT("file_handler"), file_handler)) {
            return;
        }
        if (check(PySequence_Contains(handlers, file_handler.get())) == 0) {
            return;
        }
        file_handler_ = file_handler;
        // The exact type is compared because FileHandler derives from StreamHandler: an isinstance
        // test could take a file handler for the console.
        Ref stream_handler = getattr(module_global(LM_TEXT("logging")).get(), LM_TEXT("StreamHandler"));
        for_each(handlers, [&](const Ref& handler) -> bool {
            if (reinterpret_cast<PyObject*>(Py_TYPE(handler.get())) == stream_handler.get()) {
                console_ = handler;
                // Stops the walk, so that a plain StreamHandler attached later by other code is
                // not taken for the console.
                return false;
            }
            return true;
        });
    }
    // Compares identity, not equality. The null tests keep an unset member from being used in the
    // comparison.
    bool contains(PyObject* handler) const {
        return (file_handler_ && handler == file_handler_.get()) ||
               (console_ && handler == console_.get());
    }

private:
    Ref file_handler_;
    Ref console_;
};

// The level is checked first, then stored, then put on the named logger and at last on its
// handlers. An exception from a handler's setLevel leaves the earlier steps in effect.
Ref set_file_log_level(Args& args) {
    PyObject* self = args.self();
    Ref checked = checked_level(args[LevelParams::level]);
    PyObject* level = checked.get();
    setattr(self, LM_TEXT("file_log_level"), level);
    // The logger filters before its handlers do, so lowering the handlers alone would not let
    // lower records through. With the logger at 20, a DEBUG record (10) never reaches a handler
    // set to 10.
    call_method(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("setLevel"), {level});

    Ref handlers = getattr(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("handlers"));
    Ref logging = module_global(LM_TEXT("logging"));
    Ref file_handler_class = getattr(logging.get(), LM_TEXT("FileHandler"));
    Ref timed_class = module_global(LM_TEXT("TimedRotatingFileHandler"));
    const OwnHandlers own(self, handlers.get());
    // File handlers attached by other code get the level too, whereas a foreign handler that is
    // not file-like keeps its own.
    for_each(handlers.get(), [&](const Ref& handler) {
        const bool file_like =
            check(PyObject_IsInstance(handler.get(), file_handler_class.get())) != 0 ||
            check(PyObject_IsInstance(handler.get(), timed_class.get())) != 0;
        // The Logger's own two handlers follow the level as well, so that a
        // lowered level lets the lower records through.
        if (file_like || own.contains(handler.get())) {
            call_method(handler.get(), LM_TEXT("setLevel"), {level});
        }
    });

    confirm(self, LM_TEXT("파일 로그 레벨이 "), level);
    return none();
}

// Returns names, not numbers. logger_level is read from the named logger itself, so it differs
// from file_level once someone has called setLevel on that logger directly.
Ref get_log_levels(Args& args) {
    PyObject* self = args.self();
    Ref file_level = call(module_global(LM_TEXT("get_level_name")).get(),
                              {getattr(self, LM_TEXT("file_log_level")).get()});
    Ref gui_level = call(module_global(LM_TEXT("get_level_name")).get(),
                             {getattr(self, LM_TEXT("gui_log_level")).get()});
    Ref logger_level = call(
        module_global(LM_TEXT("get_level_name")).get(),
        {getattr(getattr(self, LM_TEXT("logger")).get(), LM_TEXT("level")).get()});
    Ref result = Ref::steal(PyDict_New());
    check(PyDict_SetItemString(result.get(), "file_level", file_level.get()));
    check(PyDict_SetItemString(result.get(), "gui_level", gui_level.get()));
    check(PyDict_SetItemString(result.get(), "logger_level", logger_level.get()));
    return result;
}

// Builds the answer of get_log_info(), which turns an Exception raised here into the error dict.
Ref log_info(PyObject* self) {
    Ref log_dir = getattr(self, LM_TEXT("log_dir"));
    // A name has to end in .log, so backups with a suffix after it are not counted, although the
    // retention pass lists them with "*.log*". The prefix is open: base "app" matches "app_12.log"
    // and also "apple.log".
    Ref pattern = concat(
        {format(getattr(self, LM_TEXT("log_base_name")).get()).get(), LM_TEXT("*.log")});
    Ref listing = call_method(log_dir.get(), LM_TEXT("glob"), {pattern.get()});
    // One list serves both the size loop and the name loop, so total_files, total_size_mb and
    // files describe the same listing.
    Ref log_files = Ref::steal(PySequence_List(listing.get()));

    Ref total_size = integer(0);
    const Py_ssize_t count = PyList_GET_SIZE(log_files.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref file = Ref::retain(PyList_GET_ITEM(log_files.get(), i));
        // A file deleted between the listing and this call raises, and the whole query then fails
        // rather than skipping that file.
        Ref stat = call_method(file.get(), LM_TEXT("stat"));
        Ref size = getattr(stat.get(), LM_TEXT("st_size"));
        // The sum is a Python int and cannot overflow.
        total_size = Ref::steal(PyNumber_Add(total_size.get(), size.get()));
    }

    Ref result = Ref::steal(PyDict_New());
    Ref dir_text = str(getattr(self, LM_TEXT("log_dir")).get());
    check(PyDict_SetItemString(result.get(), "log_dir", dir_text.get()));
    Ref total_files = Ref::steal(PyLong_FromSsize_t(PyList_GET_SIZE(log_files.get())));
    check(PyDict_SetItemString(result.get(), "total_files", total_files.get()));
    Ref mib = integer(1048576);
    // True division gives an unrounded float: 1572864 bytes become 1.5, and an empty listing gives
    // 0.0.
    Ref size_mb = Ref::steal(PyNumber_TrueDivide(total_size.get(), mib.get()));
    check(PyDict_SetItemString(result.get(), "total_size_mb", size_mb.get()));
    Ref max_days = getattr(self, LM_TEXT("max_days"));
    check(PyDict_SetItemString(result.get(), "max_days", max_days.get()));
    Ref file_names = Ref::steal(PyList_New(0));
    const Py_ssize_t listed = PyList_GET_SIZE(log_files.get());
    for (Py_ssize_t i = 0; i < listed; ++i) {
        Ref file = Ref::retain(PyList_GET_ITEM(log_files.get(), i));
        Ref file_name = getattr(file.get(), LM_TEXT("name"));
        check(PyList_Append(file_names.get(), file_name.get()));
    }
    check(PyDict_SetItemString(result.get(), "files", file_names.get()));
    return result;
}

// `result` is assigned only after log_info() has finished, so a caller gets either the full dict
// or one with just "error", never a half-filled one.
Ref get_log_info(Args& args) {
    Ref result;
    if (!except_exception([&] { result = log_info(args.self()); })) {
        result = Ref::steal(PyDict_New());
        check(PyDict_SetItemString(result.get(), "error", LM_TEXT("로그 정보 조회 실패")));
    }
    return result;
}

constexpr const char* kSelfOnly[] = {"self"};

}  // namespace

// logging's own rule for a level given to setLevel: an int as it is, a
// registered name as its number, anything else refused.
Ref checked_level(PyObject* level) {
    // Any int passes without a range check, and so does a bool, which is a subclass of int.
    if (PyLong_Check(level)) {
        return Ref::retain(level);
    }
    if (PyUnicode_Check(level)) {
        // Asked on each call, so names registered through logging.addLevelName() count as well.
        // The match is case-sensitive: "INFO" gives 20, "info" is an unknown level.
        Ref mapping = call_method(module_global(LM_TEXT("logging")).get(), LM_TEXT("getLevelNamesMapping"));
        if (!PyDict_Check(mapping.get())) {
            raise(PyExc_TypeError, "logging.getLevelNamesMapping() did not return a dict");
        }
        PyObject* number = dict_item(mapping.get(), level);
        if (number == nullptr) {
            PyErr_Format(PyExc_ValueError, "Unknown level: %R", level);
            raise_current();
        }
        // The caller needs a reference of its own, because `mapping` is released on return.
        return Ref::retain(number);
    }
    // None, floats and other types end here, so 20.0 is refused although 20 is accepted.
    PyErr_Format(PyExc_TypeError, "Level not an integer or a valid string: %R", level);
    raise_current();
}

// log() calls the callback only when it is set; a value that is set but
// cannot be called would make every record skip it without a word.
void check_callback(PyObject* gui_logger) {
    if (gui_logger != Py_None && !PyCallable_Check(gui_logger)) {
        PyErr_Format(PyExc_TypeError, "gui_logger must be a callable or None, not %.200s",
                     TypeName(Py_TYPE(gui_logger)).c_str());
        raise_current();
    }
}

const FunctionSpec kSetGuiLogger{"set_gui_logger",
                                 "\n        로그 콜백 함수를 설정합니다.\n"
                                 "        선택적으로 콜백 로그 레벨도 변경할 수 있습니다.\n"
                                 "        ",
                                 SetGuiLoggerParams::names,
                                 nullptr,
                                 nullptr,
                                 set_gui_logger};
const FunctionSpec kSetGuiLogLevel{"set_gui_log_level", "콜백 로그 레벨을 동적으로 변경합니다",
                                   LevelParams::names, nullptr, nullptr, set_gui_log_level};
const FunctionSpec kSetFileLogLevel{"set_file_log_level", "파일 로그 레벨을 동적으로 변경합니다",
                                    LevelParams::names, nullptr, nullptr, set_file_log_level};
const FunctionSpec kGetLogLevels{"get_log_levels", "현재 로그 레벨 정보 반환", kSelfOnly,
                                 nullptr, nullptr, get_log_levels};
const FunctionSpec kGetLogInfo{"get_log_info", "로그 파일 정보 반환", kSelfOnly, nullptr, nullptr,
                               get_log_info};

}  // namespace lm::logger
