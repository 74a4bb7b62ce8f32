// The module definition, its one export and the two PEP 489 slots.
//
// The module may live in one interpreter per process, and its body runs at
// most once per process: a repeated import (after the entry was removed
// from sys.modules) gets the same module object back from the create slot,
// and importlib.reload finds the exec slot returning at once.
#include <atomic>
#include <utility>

#include "core/error.hpp"
#include "core/function.hpp"
#include "core/interpreter.hpp"
#include "core/names.hpp"
#include "core/py.hpp"
#include "core/state.hpp"
#include "module/body.hpp"
#include "structured/structured_logger.hpp"

namespace lm {

namespace {

// Process-wide state, outside any Python object.
// The interpreter that first imported the module. Atomic: interpreters
// with a GIL of their own may import at the same moment, and only this one
// test runs before the module's state is touched.
std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;  // strong; dropped only if the body fails

const char kModuleDoc[] =
    "\n서버/CLI 친화 Logger 모듈 - 파일/콘솔 분리 로깅과 자동 정리\n\n권장 로그 레벨:\n"
    "- 개발: logging.DEBUG\n- 운영: logging.INFO 또는 logging.WARNING\n\n사용 예시:\n"
    "```python\n# 기본 사용\nlogger = Logger(\n    log_file=\"logs/app.log\",\n"
    "    file_log_level=logging.DEBUG\n)\n\nlogger.info(\"서버 시작\")\n\n"
    "# FastAPI에서 사용 (예)\n# from fastapi import FastAPI\n# app = FastAPI()\n"
    "# log = Logger(log_file=\"logs/api.log\")\n# @app.get(\"/\")\n# def root():\n"
    "#     log.info(\"요청 수신\")\n#     return {\"ok\": True}\n```\n";

// Copies <attr> of the ModuleSpec into the module as <name>, when it is there.
void copy_spec_attr(PyObject* spec, PyObject* module, const char* attr, PyObject* name,
                    bool skip_none) {
    Ref attr_name = text(attr);
    Ref value;
    if (!optional_attr(spec, attr_name.get(), value)) {
        return;
    }
    if (skip_none && value.get() == Py_None) {
        return;
    }
    setattr(module, name, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    return entry([&]() -> PyObject* {
        const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (id < 0) {
            raise_current();
        }
        auto refuse_if_taken = [id](int64_t first) {
            if (first != -1 && first != id) {
                raise(PyExc_ImportError,
                      "Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.");
            }
        };
        refuse_if_taken(g_interpreter_id.load());
        require_datetime_api();
        int64_t first = -1;
        g_interpreter_id.compare_exchange_strong(first, id);
        refuse_if_taken(first);
        if (g_module != nullptr) {
            return Ref::retain(g_module).release();
        }
        Ref spec_name = getattr(spec, LM_TEXT("name"));
        Ref module = Ref::steal(PyModule_NewObject(spec_name.get()));
        copy_spec_attr(spec, module.get(), "loader", LM_TEXT("__loader__"), false);
        copy_spec_attr(spec, module.get(), "origin", LM_TEXT("__file__"), false);
        copy_spec_attr(spec, module.get(), "parent", LM_TEXT("__package__"), false);
        copy_spec_attr(spec, module.get(), "submodule_search_locations", LM_TEXT("__path__"), true);
        return module.release();
    });
}

void warn_on_version_mismatch() {
    PyObject* version_info = PySys_GetObject("version_info");  // borrowed
    if (version_info == nullptr) {
        raise(PyExc_RuntimeError, "lost sys.version_info");
    }
    Ref held = Ref::retain(version_info);
    const long major = PyLong_AsLong(PyTuple_GetItem(version_info, 0));
    const long minor = PyLong_AsLong(PyTuple_GetItem(version_info, 1));
    if (PyErr_Occurred()) {
        raise_current();
    }
    if (built_for(major, minor)) {
        return;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
        kBuiltForMajor, kBuiltForMinor, "loggerModule", "does not match",
        static_cast<int>(major), static_cast<int>(minor)));
    check(PyErr_WarnEx(PyExc_RuntimeWarning, PyUnicode_AsUTF8(message.get()), 1));
}

// Registered with atexit: from this point on, a daemon thread that the
// interpreter ends on its way out must not touch objects while unwinding.
Ref on_interpreter_exit(Args&) {
    mark_interpreter_exiting();
    return none();
}

const FunctionSpec kOnInterpreterExit{"_interpreter_exiting", nullptr, {}, nullptr, nullptr,
                                      on_interpreter_exit};

struct ExitHook {
    bool registered = false;
};

void register_exit_hook() {
    ExitHook& state = process_state<ExitHook>();
    if (state.registered) {
        return;
    }
    Ref hook = make_function(kOnInterpreterExit, LM_TEXT("_interpreter_exiting"));
    Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
    call_method(atexit.get(), LM_TEXT("register"), {hook.get()});
    state.registered = true;
}

int module_exec(PyObject* module) {
    return entry([&]() -> int {
        if (g_module != nullptr) {
            if (g_module == module) {
                return 0;
            }
            raise(PyExc_RuntimeError,
                  "Module 'loggerModule' has already been imported. Re-initialisation is not "
                  "supported.");
        }
        g_module = Ref::retain(module).release();
        try {
            init_function_type();
            init_interpreter_support();
            PyObject* ns = PyModule_GetDict(module);  // borrowed
            set_module_namespace(ns);
            Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
            setattr(module, LM_TEXT("__builtins__"), builtins.get());
            warn_on_version_mismatch();
            PyObject* modules = PyImport_GetModuleDict();  // borrowed
            const int present = check(PyDict_Contains(modules, LM_TEXT("loggerModule")));
            if (!present) {
                check(PyDict_SetItem(modules, LM_TEXT("loggerModule"), module));
            }
            run_module_body(ns);
            // Registered after the body, so after logging's own hook: the
            // hooks run last-registered first, and this one must have run
            // before logging.shutdown() and whatever else may end a thread.
            register_exit_hook();
        } catch (...) {
            set_module_namespace(nullptr);
            const Ref dropped = Ref::maybe(std::exchange(g_module, nullptr));
            throw;
        }
        return 0;
    });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    LM_MULTIPLE_INTERPRETERS_SLOT
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "loggerModule",
    kModuleDoc,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace lm

PyMODINIT_FUNC PyInit_loggerModule(void) { return PyModuleDef_Init(&lm::module_def); }
