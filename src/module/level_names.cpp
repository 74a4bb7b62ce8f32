// get_level_name: the six standard level names, "Level <value>" otherwise.
#include "core/function.hpp"
#include "core/py.hpp"
#include "module/body.hpp"

namespace lm {

namespace {

Ref get_level_name(Call& call) {
    PyObject* level = call[0];
    // The table is built anew at each call from the constants of the
    // logging module as they are now.
    Ref logging = global(names().logging);
    Ref level_names = Ref::steal(PyDict_New());
    const struct {
        PyObject* constant;
        const char* name;
    } table[] = {
        {names().NOTSET, "NOTSET"}, {names().DEBUG, "DEBUG"},     {names().INFO, "INFO"},
        {names().WARNING, "WARNING"}, {names().ERROR, "ERROR"}, {names().CRITICAL, "CRITICAL"},
    };
    for (const auto& entry : table) {
        Ref key = getattr(logging.get(), entry.constant);
        check(PyDict_SetItem(level_names.get(), key.get(), entry.constant));
    }
    // The fallback is made first, needed or not: a level whose __format__
    // raises fails even when the table knows it.
    Ref shown = format(level);
    Ref fallback = concat({LM_TEXT("Level "), shown.get()});
    PyObject* found = PyDict_GetItemWithError(level_names.get(), level);
    if (found != nullptr) {
        return Ref::retain(found);
    }
    if (PyErr_Occurred()) {
        raise_current();
    }
    return fallback;
}

constexpr const char* kParams[] = {"level"};
const FunctionSpec kGetLevelName{"get_level_name", "로그 레벨을 이름으로 변환 (호환성 보장)", kParams,
                                 nullptr, nullptr, get_level_name};

}  // namespace

void define_level_names(PyObject* ns) {
    Ref function = make_function(kGetLevelName, LM_TEXT("get_level_name"));
    check(PyDict_SetItemString(ns, "get_level_name", function.get()));
}

}  // namespace lm
