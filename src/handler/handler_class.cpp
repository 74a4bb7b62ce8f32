// class WindowsSafeRotatingFileHandler(logging.Handler)
#include "handler/defaults.hpp"
#include "handler/handler_class.hpp"

#include "core/class_builder.hpp"
#include "core/py.hpp"
#include "handler/fork.hpp"
#include "handler/handler.hpp"

namespace lm {

namespace {

// Becomes the class's docstring through build_class, so its line breaks and indentation are
// runtime text.
constexpr const char* kDoc =
    "\n    Windows 호환 로테이팅 파일 핸들러\n    \n    기존 RotatingFileHandler의 문제점:\n    - "
    "Windows에서 파일이 열려있으면 rename 실패 → 롤링 실패 → 로그 유실\n    \n    해결책:\n    - "
    "파일 크기 초과 시 기존 파일을 닫고 새 파일명으로 직접 생성\n    - 타임스탬프 기반 "
    "파일명으로 충돌 방지\n    ";

// maxBytes=10485760 (10 MiB), backupCount=50, encoding="utf-8"
Ref init_defaults() {
    // The locals own both integers until make_tuple has read the borrowed pointers.
    Ref max_bytes = integer(handler::kDefaultMaxBytes);
    Ref backup_count = integer(handler::kDefaultBackupCount);
    return make_tuple({max_bytes.get(), backup_count.get(), LM_TEXT(handler::kDefaultEncoding)});
}

// Defaults are given as a function, not a tuple, so no Python object is made while this static
// table is initialised.
const MethodDef kMethods[] = {
    {&handler::kInit, init_defaults, true},
    {&handler::kOpenFile},
    {&handler::kCloseFile},
    {&handler::kShouldRollover},
    {&handler::kDoRollover},
    {&handler::kCleanupOldBackups},
    {&handler::kEmit},
    {&handler::kClose, nullptr, true},
};

}  // namespace

void define_handler(PyObject* ns) {
    Ref logging = module_global(LM_TEXT("logging"));
    Ref base = getattr(logging.get(), LM_TEXT("Handler"));
    Ref cls = build_class("WindowsSafeRotatingFileHandler", {base.get()}, kDoc, kMethods);
    // The dict takes its own reference, so the class outlives `cls`.
    check(PyDict_SetItemString(ns, "WindowsSafeRotatingFileHandler", cls.get()));
    // Needed before the first handler registers itself: register_for_fork calls add on the WeakSet
    // made here.
    handler::init_fork_registry();
    handler::init_write_stack();
}

}  // namespace lm
