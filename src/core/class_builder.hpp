// Classes made the way a class statement makes them.
#pragma once

#include <initializer_list>
#include <span>

#include "core/function.hpp"

namespace lm {

// One method of a class table, in namespace order.
struct MethodDef {
    const FunctionSpec* spec;
    // Evaluates the defaults when the class is created (reading, say,
    // logging.INFO at that moment); null for a method without defaults.
    Ref (*defaults)() = nullptr;
    // True when the body uses zero-argument super(): the method then gets
    // the class cell that the new class fills in.
    bool uses_super = false;
};

// class <name>(<bases>): "<doc>"; <methods>
//
// Resolves __mro_entries__, picks the most derived metaclass of the bases,
// lets its __prepare__ make the namespace, stores __module__ "loggerModule",
// __qualname__, __doc__ (when doc is not null), the methods in table order
// (qualified "<name>.<method>") and __classcell__ when a method uses super(),
// then calls the metaclass with (name, bases, namespace) and checks that
// the class cell was filled. Binds nothing: the caller stores the class.
Ref build_class(const char* name, std::initializer_list<PyObject*> bases, const char* doc,
                std::span<const MethodDef> methods);

}  // namespace lm
