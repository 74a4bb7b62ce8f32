// get_level_name: the six standard level names, "Level <value>" otherwise.
#include "core/function.hpp"
#include "core/py.hpp"
#include "module/body.hpp"

namespace lm {

namespace {

LM_PARAMS(LevelParam, level);

Ref get_level_name(Args& args) {
    PyObject* level = args[LevelParam::level];
    // The table is built anew at each call from the constants of the
    // logging module as they are now.
    Ref logging = module_global(LM_TEXT("logging"));
    Ref level_names = Ref::steal(PyDict_New());
    const struct {
        PyObject* constant;
        const char* name;
    } table[] = {
        {LM_TEXT("NOTSET"), "NOTSET"}, {LM_TEXT("DEBUG"), "DEBUG"},     {LM_TEXT("INFO"), "INFO"},
        {LM_TEXT("WARNING"), "WARNING"}, {LM_TEXT("ERROR"), "ERROR"}, {LM_TEXT("CRITICAL"), "CRITICAL"},
    };
    for (const auto& entry : table) {
        Ref key = getattr(logging.get(), entry.constant);
        check(PyDict_SetItem(level_names.get(), key.get(), entry.constant));
    }
    // The fallback is made first, needed or not: a level whose __format__
    // raises fails even when the table knows it.
    Ref shown = format(level);
    Ref fallback = concat({LM_TEXT("Level "), shown.get()});
    if (PyObject* found = dict_item(level_names.get(), level)) {
        return Ref::retain(found);
    }
    return fallback;
}

const FunctionSpec kGetLevelName{"get_level_name", "로그 레벨을 이름으로 변환 (호환성 보장)", LevelParam::names,
                                 nullptr, nullptr, get_level_name};

}  // namespace

void define_level_names(PyObject* ns) {
    Ref function = make_function(kGetLevelName, LM_TEXT("get_level_name"));
    check(PyDict_SetItemString(ns, "get_level_name", function.get()));
}

}  // namespace lm
