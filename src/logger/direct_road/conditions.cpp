// The tables of what the direct road depends on (conditions.hpp).
#include "logger/direct_road/conditions.hpp"

#include <iterator>
#include <string>

#include "logger/direct_road/instance.hpp"

namespace lm::logger::direct_road {

namespace {

using O = Originals;

const ModuleAttr kModuleAttrs[] = {
    // logging; its dict is watched first. _logRecordFactory must still be
    // LogRecord, and the modules logging's code reads must be the ones the
    // module body bound.
    {&O::currentframe, &O::logging, "currentframe", Use::take_and_check},
    {&O::get_level_name, &O::logging, "getLevelName", Use::take_and_check},
    {&O::formatter, &O::logging, "Formatter", Use::take_and_check},
    {&O::log_record, &O::logging, "LogRecord", Use::take},
    {&O::log_record, &O::logging, "_logRecordFactory", Use::check},
    {&O::logger, &O::logging, "Logger", Use::take},
    {&O::stream_handler, &O::logging, "StreamHandler", Use::take},
    {&O::percent_style, &O::logging, "PercentStyle", Use::take},
    {&O::time, &O::logging, "time", Use::check},
    {&O::os, &O::logging, "os", Use::check},
    {&O::threading, &O::logging, "threading", Use::check},
    {&O::sys, &O::logging, "sys", Use::check},
    // time; its dict also moves with time.tzset()
    {&O::time_ns, &O::time, "time_ns", Use::take_and_check, When::clock_ns},
    {&O::time_time, &O::time, "time", Use::take_and_check, When::clock_seconds},
    {&O::localtime, &O::time, "localtime", Use::take_and_check},
    {&O::strftime, &O::time, "strftime", Use::take_and_check},
    // os
    {&O::os_path, &O::os, "path", Use::take_and_check},
    {&O::getpid, &O::os, "getpid", Use::take_and_check, When::log_processes},
    {&O::linesep, &O::os, "linesep", Use::take},
    // os.path
    {&O::basename, &O::os_path, "basename", Use::take_and_check},
    {&O::splitext, &O::os_path, "splitext", Use::take_and_check},
    // threading
    {&O::current_thread, &O::threading, "current_thread", Use::take_and_check},
    {&O::get_ident, &O::threading, "get_ident", Use::take_and_check},
    // logging.Formatter (a class attribute, checked with the classes below)
    {&O::default_time_format, &O::formatter, "default_time_format", Use::take},
};

using RS = RecordSettings;
using GL = GlobalLayer;

const ModuleValue kModuleValues[] = {
    // logging (its dict is watched first)
    {&O::logging, "logThreads", ValueTest::true_flag, &RS::log_threads},
    {&O::logging, "logProcesses", ValueTest::flag, &RS::log_processes},
    {&O::logging, "logMultiprocessing", ValueTest::flag, &RS::log_multiprocessing},
    {&O::logging, "logAsyncioTasks", ValueTest::flag_if_present, &RS::log_tasks},
    {&O::logging, "_levelToName", ValueTest::exact_dict, nullptr, &GL::level_to_name},
    {&O::logging, "_nameToLevel", ValueTest::exact_dict, nullptr, &GL::name_to_level},
    {&O::logging, "_STYLES", ValueTest::styles},
    // threading (its dict is watched with its module attributes)
    {&O::threading, "_active", ValueTest::exact_dict, nullptr, &GL::active},
};

constexpr bool kUnhidden = true;

const Lookup kLookups[] = {
    // LogRecord asks asyncio.current_task() for the running task once
    // asyncio is imported; the built-in one has no effect, and the task
    // names appear in neither format.
    {"asyncio", "current_task", LookupTest::builtin, &RS::log_tasks},
    // ... and multiprocessing.current_process() for its name once
    // multiprocessing is imported: the plain function, as its module
    // multiprocessing.process has it.
    {"multiprocessing", "current_process", LookupTest::function, &RS::log_multiprocessing},
    {"multiprocessing.process", "current_process", LookupTest::same, &RS::log_multiprocessing,
     "multiprocessing"},
};

const ClassAttrs kClassAttrs[] = {
    {&O::logger,
     {{"handle", kUnhidden}, {"callHandlers", kUnhidden}, {"makeRecord", kUnhidden},
      {"filter", kUnhidden}}},
    {&O::log_record, {{"__new__"}, {"__init__"}, {"getMessage"}}},
    {&O::formatter,
     {{"__new__"}, {"__init__"}, {"format"}, {"formatTime"}, {"usesTime"}, {"formatMessage"},
      {"converter"}, {"default_time_format"}, {"default_msec_format"}}},
    {&O::percent_style,
     {{"__new__"}, {"__init__"}, {"format"}, {"_format"}, {"usesTime"}, {"validate"},
      {"asctime_search"}, {"validation_pattern"}}},
    {&O::stream_handler,
     {{"handle", kUnhidden}, {"filter", kUnhidden}, {"acquire", kUnhidden},
      {"release", kUnhidden}, {"emit", kUnhidden}, {"format", kUnhidden}, {"flush", kUnhidden},
      {"handleError"}}},
    {&O::file_handler,
     {{"handle", kUnhidden}, {"filter", kUnhidden}, {"acquire", kUnhidden},
      {"release", kUnhidden}, {"emit", kUnhidden}, {"format", kUnhidden},
      // the file handler's own size test (a __getattr__ of the class shows
      // in its tp_getattro, which the size test checks beside these rows)
      {"_should_rollover", false, Scope::size_test}}},
};

using P = Plan;
using H = HandlerPlan;

const InstanceValue kInstanceValues[] = {
    // the named logger, of exactly logging.Logger (no class attribute of
    // its hidden: class_attrs())
    {Holder::named_logger, "name", Test::present},
    {Holder::named_logger, "disabled", Test::false_flag},
    {Holder::named_logger, "propagate", Test::false_flag},
    {Holder::named_logger, "filters", Test::exact_list, Only::any, &P::filters},
    {Holder::named_logger, "handlers", Test::exact_list, Only::any, &P::handlers},
    // each handler, of exactly logging.StreamHandler or the file handler
    // (no method of its hidden: class_attrs())
    {Holder::handler, "lock", Test::kept_not_none, Only::any, nullptr, &H::lock},
    {Holder::handler, "stream", Test::kept, Only::any, nullptr, &H::stream},
    {Holder::handler, "terminator", Test::kept_or_class, Only::any, nullptr, &H::terminator},
    {Holder::handler, "_lock", Test::kept, Only::file, nullptr, &H::file_lock},
    {Holder::handler, "maxBytes", Test::kept, Only::file, nullptr, &H::max_bytes},
    {Holder::handler, "_should_rollover", Test::own},
    {Holder::handler, "filters", Test::exact_list, Only::any, nullptr, &H::filters},
    {Holder::handler, "level", Test::exact_int, Only::any, nullptr, &H::level},
    {Holder::handler, "formatter", Test::formatter, Only::any, nullptr, &H::formatter},
    // the formatter
    {Holder::formatter, "*", Test::hides_nothing},
    {Holder::formatter, "datefmt", Test::none},
    {Holder::formatter, "_style", Test::style, Only::any, nullptr, &H::style},
    // the style
    {Holder::style, "*", Test::hides_nothing},
    {Holder::style, "_defaults", Test::none},
    {Holder::style, "_fmt", Test::one_format},
};

}  // namespace

std::span<const InstanceValue> instance_values() {
    return kInstanceValues;
}

std::span<const Lookup> lookups() {
    return kLookups;
}

std::span<const ModuleValue> module_values() {
    return kModuleValues;
}

std::span<const ModuleAttr> module_attrs() {
    return kModuleAttrs;
}

std::span<const ClassAttrs> class_attrs() {
    return kClassAttrs;
}

namespace {

// The names the listing gives the owners of module attributes.
struct OwnerName {
    Ref Originals::*owner;
    const char* name;
};
const OwnerName kOwnerNames[] = {{&O::logging, "logging"},     {&O::time, "time"},
                                 {&O::os, "os"},               {&O::os_path, "os.path"},
                                 {&O::threading, "threading"}, {&O::sys, "sys"}};

std::string owner_name(Ref Originals::*owner) {
    for (const OwnerName& row : kOwnerNames) {
        if (row.owner == owner) {
            return row.name;
        }
    }
    return "?";
}

const char* holder_name(Holder holder) {
    switch (holder) {
    case Holder::named_logger:
        return "named_logger";
    case Holder::handler:
        return "handler";
    case Holder::formatter:
        return "formatter";
    case Holder::style:
        return "style";
    }
    return "?";
}

void add_row(PyObject* rows, const char* table, const std::string& name) {
    Ref row = Ref::steal(Py_BuildValue("(ss)", table, name.c_str()));
    check(PyList_Append(rows, row.get()));
}

}  // namespace

Ref listing() {
    Originals& o = originals();
    Ref rows = Ref::steal(PyList_New(0));
    for (const ModuleAttr& row : kModuleAttrs) {
        if (row.use != Use::take) {
            add_row(rows.get(), "module attribute", owner_name(row.owner) + "." + row.name);
        }
    }
    for (const ModuleValue& row : kModuleValues) {
        add_row(rows.get(), "module value", owner_name(row.owner) + "." + row.name);
    }
    for (const Lookup& row : kLookups) {
        add_row(rows.get(), "lookup", std::string(row.module) + "." + row.name);
    }
    for (const ClassAttrs& row : kClassAttrs) {
        const std::string cls = as_type(o.*row.cls)->tp_name;
        for (const ClassAttrName& attr : row.attrs) {
            const char* table = attr.scope == Scope::size_test ? "size test" : "class attribute";
            add_row(rows.get(), table, cls + "." + attr.name);
            if (attr.unhidden) {
                add_row(rows.get(), "unhidden", cls + "." + attr.name);
            }
        }
    }
    for (const InstanceValue& row : kInstanceValues) {
        add_row(rows.get(), "instance value", std::string(holder_name(row.holder)) + "." + row.name);
    }
    for (const Reread& row : kRereads) {
        add_row(rows.get(), "reread", row.what);
    }
    return Ref::steal(PyList_AsTuple(rows.get()));
}

bool hides_class_attr(PyObject* dict, PyTypeObject* cls) {
    for (const ClassAttr& attr : originals().class_attrs) {
        if (attr.type == cls && attr.unhidden && dict_item(dict, attr.name) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace lm::logger::direct_road
