// What must hold for the direct road, in four tables (conditions.cpp):
//
//   module_attrs()     the module attributes it takes at import and checks
//                      when it rebuilds the global layer (watched: the
//                      modules' dicts)
//   module_values()    the settings and tables of logging and threading
//                      the global layer reads, each with its test (watched:
//                      the modules' dicts)
//   class_attrs()      the class attributes that must be as found at
//                      import, with those an instance must not hide
//                      (watched: the classes)
//   instance_values()  the values read from the instance dicts of the
//                      objects a plan is made for, each with its test
//                      (watched: each object's attributes, added to the
//                      plan's proof before its rows are read)
//   rereads()          the facts no watcher sees, read again on every
//                      record
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

#include "logger/direct_road/originals.hpp"
#include "logger/direct_road/plan.hpp"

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

// ---- module values ------------------------------------------------------------------

// logging's switches of what a LogRecord asks for.
struct RecordSettings {
    bool log_threads = false;
    bool log_processes = false;
    bool log_multiprocessing = false;
    bool log_tasks = false;  // logAsyncioTasks, from 3.12 on
};

// What a module value must be.
enum class ValueTest {
    true_flag,        // an exact bool or int, true
    flag,             // an exact bool or int
    flag_if_present,  // the same, when there is one
    exact_dict,       // an exact dict, kept by the layer
    styles,           // an exact dict, watched, whose "%" entry begins with PercentStyle
};

// `owner`.`name` passes `test`; a flag goes to `setting`, a dict to `kept`.
struct ModuleValue {
    Ref Originals::*owner;
    const char* name;
    ValueTest test;
    bool RecordSettings::*setting = nullptr;
    Ref GlobalLayer::*kept = nullptr;
};

std::span<const ModuleValue> module_values();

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

// ---- instance values ----------------------------------------------------------------

// The objects of a plan, each read from its holder: the named logger, each
// of its handlers (a StreamHandler or the module's file handler), the
// handler's formatter (a logging.Formatter) and the formatter's style (a
// logging.PercentStyle). Each must be of exactly that class.
enum class Holder { named_logger, handler, formatter, style };

// What a value of an instance dict must be.
enum class Test {
    present,         // an entry of that name
    false_flag,      // an exact bool or int, false (`if value:` runs no code)
    exact_list,      // an exact list, kept; its contents are read on every record
    exact_int,       // an exact int, kept
    none,            // None
    kept,            // kept when there is one (none: the road looks it up)
    kept_not_none,   // kept when there is one, which must not be None (3.13's
                     // handle() takes `with self.lock:`, which None refuses)
    kept_or_class,   // kept, or the class's attribute when there is none
    own,             // whether there is one
    formatter,       // the formatter: exactly a logging.Formatter, planned in turn
    style,           // the style: exactly a logging.PercentStyle, planned in turn
    one_format,      // an exact str, one of the two formats
    hides_nothing,   // (name "*") no key of the dict is an attribute of its class
};

// Which handlers a handler's row is read for.
enum class Only { any, file };

// `holder`.`name` passes `test`; the plan keeps it in `plan_field` or
// `handler_field` where there is one.
struct InstanceValue {
    Holder holder;
    const char* name;
    Test test;
    Only only = Only::any;
    Borrowed<> Plan::*plan_field = nullptr;
    Borrowed<> HandlerPlan::*handler_field = nullptr;
};

// In order per holder; a holder's dict is watched before its rows are read.
std::span<const InstanceValue> instance_values();

// ---- facts no watcher sees ------------------------------------------------------------

// A fact read again on every record, and where the road reads it.
struct Reread {
    const char* fact;
    const char* where;
};

std::span<const Reread> rereads();

}  // namespace lm::logger::direct_road
