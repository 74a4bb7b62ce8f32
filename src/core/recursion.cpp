#include "core/recursion.hpp"

#include <cstddef>
#include <cstdint>

#if defined(_MSC_VER)
#include <intrin.h>
#endif

namespace lm {

namespace {

// How much C stack the nested module calls of one thread may take, counted
// from the outermost one. Far more than any sensible nesting needs (a level
// takes a few kilobytes), and well inside the smallest thread stacks that
// CPython's supported platforms give (512 KiB and up, 1 MiB on Windows).
constexpr std::uintptr_t kStackBudget = 256 * 1024;

struct ThreadLevels {
    int depth = 0;
    std::uintptr_t outermost = 0;  // stack address at the outermost level
};
thread_local ThreadLevels levels;

// The address of the current stack frame. The builtins give the real stack,
// not the fake frames that a sanitizer may give to locals.
inline std::uintptr_t stack_position() {
#if defined(_MSC_VER)
    return reinterpret_cast<std::uintptr_t>(_AddressOfReturnAddress());
#else
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
#endif
}

constexpr const char kWhere[] = " while calling a Python object";

}  // namespace

NativeLevel::NativeLevel() : depth_(levels.depth) {
    ThreadLevels& mine = levels;
    const std::uintptr_t here = stack_position();
    if (mine.depth == 0) {
        mine.outermost = here;
    } else {
        const std::uintptr_t used =
            here < mine.outermost ? mine.outermost - here : here - mine.outermost;
        if (used > kStackBudget) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kWhere);
            raise_current();
        }
    }
    if (Py_EnterRecursiveCall(kWhere) != 0) {
        raise_current();
    }
    ++depth_;
}

NativeLevel::~NativeLevel() {
    --depth_;
    if (!exiting_without_gil()) {
        Py_LeaveRecursiveCall();
    }
}



}  // namespace lm
