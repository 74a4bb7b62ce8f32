// The standard library's objects the direct road depends on, in two tables
// (conditions.cpp): the module attributes it takes at import and checks
// when it rebuilds the global layer, and the class attributes that must be
// as found at import, with those an instance must not hide.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "logger/direct_road/originals.hpp"

namespace lm::logger::direct_road {

// ---- module attributes --------------------------------------------------------------

// When a checked module attribute matters.
enum class When { always, clock_ns, clock_seconds, log_processes };

// What is done with a module attribute's row.
enum class Use {
    take,            // taken at import into `field`, not checked (a class or value read once)
    check,           // at each rebuild, `owner`.`name` must still be `field` (taken elsewhere)
    take_and_check,  // both
};

// `owner`.`name`, which is `field`.
struct ModuleAttr {
    Ref Originals::*field;
    Ref Originals::*owner;
    const char* name;
    Use use;
    When when = When::always;
};

// In order: an owner is taken before what is taken from it, and the rows
// of one owner follow each other (its dict is watched before they are read).
std::span<const ModuleAttr> module_attrs();

// ---- class attributes ---------------------------------------------------------------

// A class attribute the ordinary road uses: it must be the one found at
// import; with `unhidden`, an instance of the class planned for must not
// have an entry of that name either.
struct ClassAttrName {
    const char* name;
    bool unhidden = false;
};

struct ClassAttrs {
    Ref Originals::*cls;
    std::initializer_list<ClassAttrName> attrs;
};

std::span<const ClassAttrs> class_attrs();

// Whether the instance dict `dict` of an object of exactly the class `cls`
// (one of class_attrs()) has an entry hiding one of its attributes marked
// `unhidden`. Reads the attributes taken at import (Originals::class_attrs).
bool hides_class_attr(PyObject* dict, PyTypeObject* cls);

}  // namespace lm::logger::direct_road
