// The tables of what the direct road depends on (conditions.hpp).
#include "logger/direct_road/conditions.hpp"

#include <iterator>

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
      {"release", kUnhidden}, {"emit", kUnhidden}, {"format", kUnhidden}}},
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

const Reread kRereads[] = {
    {"the named logger's filter list is empty", "plan.cpp plan_holds"},
    {"the named logger's handler list: its length and each entry", "plan.cpp plan_holds, output.cpp call_handlers"},
    {"each handler's filter list is empty", "plan.hpp handler_as_planned"},
    {"the named logger's __class__", "direct_road.cpp log, plan.cpp current_plan"},
    {"the named logger's __dict__", "plan.cpp plan_holds, output.cpp call_handlers"},
    {"each handler's __class__", "plan.hpp handler_attributes_unchanged"},
    {"each handler's __dict__", "plan.hpp handler_attributes_unchanged"},
    {"each formatter's __class__", "plan.hpp handler_reads_as_planned"},
    {"each formatter's __dict__", "plan.hpp handler_reads_as_planned"},
    {"each style's __class__", "plan.hpp handler_reads_as_planned"},
    {"each style's __dict__", "plan.hpp handler_reads_as_planned"},
    {"the stream's closed", "descriptor_write.cpp proved_before"},
    {"the stream's encoding", "descriptor_write.cpp proved_before"},
    {"the stream's errors", "descriptor_write.cpp proved_before"},
    {"the thread's entry of threading._active", "checks.cpp thread_name"},
    {"the thread's __class__", "checks.cpp thread_name"},
    {"the thread's __dict__", "checks.cpp thread_name"},
    {"a trace function", "interpreter.cpp instrumented"},
    {"a profile function", "interpreter.cpp instrumented"},
    {"a sys.monitoring tool", "interpreter.cpp instrumented"},
};

}  // namespace

std::span<const InstanceValue> instance_values() {
    return kInstanceValues;
}

std::span<const Reread> rereads() {
    return kRereads;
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

bool hides_class_attr(PyObject* dict, PyTypeObject* cls) {
    for (const ClassAttr& attr : originals().class_attrs) {
        if (attr.type == cls && attr.unhidden && dict_item(dict, attr.name) != nullptr) {
            return true;
        }
    }
    return false;
}

}  // namespace lm::logger::direct_road
