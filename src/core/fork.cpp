/*
 * Runs registered native callbacks in a forked child, through one Python callable handed to
 * os.register_at_fork. The callback list lives in process state; the first addition also registers
 * that callable, later ones just append. ForkRegistry::init pairs a callback with a weak
 * collection and does both only once.
 */
#include "core/state.hpp"
#include "core/fork.hpp"

#include <utility>
#include <vector>

#include "core/flow.hpp"
#include "core/function.hpp"
#include "core/py.hpp"

namespace lm {

namespace {

struct ForkHooks {
    std::vector<ForkChildHook> hooks;
};
std::vector<ForkChildHook>& hooks() { return process_state<ForkHooks>().hooks; }

Ref after_fork_in_child(Args& args) {
    for (ForkChildHook hook : hooks()) {
        except_kind(hook, PyExc_BaseException, [&] { PyErr_WriteUnraisable(args.function()); });
    }
    return none();
}

const FunctionSpec kAfterForkInChild{"_after_fork_in_child", nullptr, {}, nullptr, nullptr,
                                     after_fork_in_child};

void register_with_os() {
    Ref os = Ref::steal(PyImport_ImportModule("os"));  // not an import of the module body
    Ref register_at_fork;
    if (!optional_attr(os.get(), LM_TEXT("register_at_fork"), register_at_fork)) {
        return;  // no fork on this platform
    }
    Ref hook = make_function(kAfterForkInChild, LM_TEXT("_after_fork_in_child"));
    call(register_at_fork.get(), {}, {Kw{LM_TEXT("after_in_child"), hook.get()}});
}

}  // namespace

void on_fork_child(ForkChildHook hook) {
    // Registration comes before the append, so if it raises, the list stays empty and the next
    // call tries again.
    if (hooks().empty()) {
        register_with_os();
    }
    hooks().push_back(hook);
}

void ForkRegistry::init(const char* kind, ForkChildHook hook) {
    if (live_) {
        return;
    }
    Ref weakref = Ref::steal(PyImport_ImportModule("weakref"));  // not an import of the module body
    Ref live = call_method(weakref.get(), intern_literal(kind));
    on_fork_child(hook);
    // Set last: a failure above leaves live_ null, so init() can be repeated.
    live_ = std::move(live);
}

}  // namespace lm
