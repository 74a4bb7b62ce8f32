// What must hold for the direct road: the standard library's objects it
// stands in for (Originals, taken at import by direct_road.cpp), and the
// tables of what is watched and what is read again (conditions.cpp). The
// loop that reads the tables into the road's caches is builder.cpp.
//
//   module_attrs()     the module attributes it takes at import and checks
//                      when it rebuilds the global layer (watched: the
//                      modules' dicts)
//   module_values()    the settings and tables of logging and threading
//                      the global layer reads, each with its test (watched:
//                      the modules' dicts)
//   lookups()          the functions LogRecord looks up in modules that
//                      may be imported later (asyncio, multiprocessing),
//                      each with its test (watched: sys.modules and the
//                      modules' dicts)
//   class_attrs()      the class attributes that must be as found at
//                      import, with those an instance must not hide, and
//                      those that only decide the file handler's native
//                      size test (watched: the classes)
//   instance_values()  the values read from the instance dicts of the
//                      objects a plan is made for, each with its test
//                      (watched: each object's attributes, added to the
//                      plan's proof before its rows are read)
//   kRereads           the facts no watcher sees, read again on every
//                      record; the code reads each through reread<Fact>(),
//                      which does not compile for a fact without a row
//
// listing() names every row, for the module's _direct_road_conditions,
// which the tests take to break each condition in turn.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <vector>

#include "core/held.hpp"
#include "core/interpreter.hpp"
#include "core/py.hpp"
#include "core/ref.hpp"
#include "core/state.hpp"

namespace lm::logger::direct_road {

// ---- originals -----------------------------------------------------------

enum class Format { simple, detailed };
enum class Kind { stream, file };

// A class attribute as found at import (a row of class_attrs(),
// conditions.hpp).
struct ClassAttr {
    PyTypeObject* type;
    PyObject* name;
    Ref value;      // null: the class had none
    bool unhidden;  // an instance must not have an entry of this name
    bool size_test;  // it decides only the file handler's native size test
};

struct Originals {
    bool captured = false;
    Ref logging, time, os, os_path, threading, sys;
    Ref currentframe, get_level_name;
    Ref formatter, log_record, logger, stream_handler, percent_style, file_handler;
    Ref time_time, time_ns, localtime, strftime, getpid, basename, splitext;
    Ref current_thread, get_ident, thread_name;
    PyTypeObject* rlock = nullptr;  // the type of threading.RLock()
    // Its acquire and release, and the text stream's flush, called without
    // their lookups where the instance cannot hide them.
    Method rlock_acquire, rlock_release, text_flush;
    // LogRecord reads its clock with time.time_ns() (3.13's logging) rather
    // than time.time().
    bool clock_ns = false;
    // Handler.handle takes the lock as `with self.lock:` (3.13's logging)
    // rather than with self.acquire() and self.release(): what it releases
    // is the lock it took, not the handler's lock of that moment.
    bool handle_enters_lock = false;
    Ref default_time_format;
    std::vector<ClassAttr> class_attrs;
    // The stream _open_file makes.
    Ref text_io, buffered_writer, file_io;
    Ref codecs_lookup, utf8_encoder;
    Ref linesep;  // os.linesep, what a translating text stream writes for "\n"
};

inline Originals& originals() {
    return process_state<Originals>();
}

inline PyTypeObject* as_type(const Ref& r) { return reinterpret_cast<PyTypeObject*>(r.get()); }

// ---- what the rows are read into (builder.cpp) -------------------------------------------

// The global layer: what module_attrs(), module_values(), lookups() and
// class_attrs() were found to be, with the proof of all it was read from.
struct GlobalLayer {
    bool ok = false;
    bool size_test = false;  // the rows of Scope::size_test are as found
    Proof proof;  // the dicts and classes the layer was read from
    Ref level_to_name, name_to_level, active;
    // asctime per second: "YYYY-MM-DD HH:MM:SS" and the callback's "HH:MM:SS".
    long long second = 0;
    Ref day_time, clock_time;
    // basename per code filename
    static constexpr int kNames = 32;
    Ref filenames[kNames], basenames[kNames];

    // Whether the layer holds now, without rebuilding it: asked after code
    // of the application may have run.
    bool still() { return ok && proof.still(); }
};

constexpr int kMaxHandlers = 6;

struct KeptPlan;

// What the plan read of one handler (the rows of instance_values() of the
// handler, its formatter and the formatter's style). Its objects are
// borrowed from the instance dicts that the plan's proof holds, and
// followed only while the proof is still; the dicts themselves are
// compared with the ones the objects have now, which no watcher sees.
struct HandlerPlan {
    Compared<> handler;  // the entry of the logger's handler list planned for
    Kind kind;
    Borrowed<PyTypeObject> type;  // the kind's class (one of the originals)
    Compared<> dict;              // the handler's instance dict
    Borrowed<> filters;           // held by the handler's dict
    Borrowed<> level;             // held by the handler's dict
    Borrowed<> formatter;         // held by the handler's dict
    Compared<> formatter_dict;
    Borrowed<> style;  // held by the formatter's dict
    Compared<> style_dict;
    Format format;
    // Read by the handler's code on every record; held by the handler's dict
    // (terminator: or by the class). Null: look it up.
    Borrowed<> lock;
    Borrowed<> stream;
    Borrowed<> terminator;
    // The file handler's: its own lock and its size limit. Null: look it up.
    Borrowed<> file_lock;
    Borrowed<> max_bytes;
    bool own_size_test;
    // The kept plan this one is part of, and the part of its proof for the
    // handler: its class and dict, its formatter's dict and the style's.
    KeptPlan* kept;
    Proof::Part part;
};

struct Plan {
    Compared<> logger{};
    Compared<> dict{};  // the logger's instance dict
    Proof::Part logger_part{};  // of the kept plan's proof: the logger's dict
    bool eligible = false;
    Borrowed<> filters{};   // held by the logger's dict
    Borrowed<> handlers{};  // held by the logger's dict
    int count = 0;
    HandlerPlan handler[kMaxHandlers];
};

// A plan as kept for a named logger: the plan and the proof of everything
// it was read from. Never built again in place: a record holds a share of
// the one it follows, so that a record logged meanwhile may replace it.
struct KeptPlan {
    Plan plan;
    Proof proof;
};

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

// ---- look-ups in modules imported later ---------------------------------------------

// What a looked-up function must be.
enum class LookupTest {
    builtin,  // a built-in function (one without effects, whose answer no format shows)
    function,  // a plain Python function
    same,      // the same object as the row before it (of the module it is imported with)
};

// While `setting` is on, LogRecord calls sys.modules[`module`].`name`()
// once `module` is imported: it must pass `test`. A row with `with_module`
// is read only while that module is imported, and its module must then be
// imported too.
struct Lookup {
    const char* module;
    const char* name;
    LookupTest test;
    bool RecordSettings::*setting;
    const char* with_module = nullptr;
};

std::span<const Lookup> lookups();

// ---- class attributes ---------------------------------------------------------------

// A class attribute the ordinary road uses: it must be the one found at
// import; with `unhidden`, an instance of the class planned for must not
// have an entry of that name either. One of Scope::size_test decides only
// the file handler's native size test (size_test() of output.cpp), which
// also needs the class's attribute lookup to be the generic one: the row
// may have no attribute at import, and must then still have none.
enum class Scope { road, size_test };

struct ClassAttrName {
    const char* name;
    bool unhidden = false;
    Scope scope = Scope::road;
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

// A fact read again on every record. The code that reads one names it with
// reread<Fact>(), which checks at compile time that it is a row of kRereads.
enum class Fact {
    logger_filters_empty,
    logger_handlers,
    handler_filters_empty,
    logger_class,
    logger_dict,
    handler_class,
    handler_dict,
    formatter_class,
    formatter_dict,
    style_class,
    style_dict,
    stream_closed,
    stream_encoding,
    stream_errors,
    thread_entry,
    thread_class,
    thread_dict,
    trace_function,
    profile_function,
    monitoring_tool,
};

struct Reread {
    Fact fact;
    const char* what;
    const char* where;
};

inline constexpr Reread kRereads[] = {
    {Fact::logger_filters_empty, "the named logger's filter list is empty", "builder.cpp plan_holds"},
    {Fact::logger_handlers, "the named logger's handler list: its length and each entry",
     "builder.cpp plan_holds, output.cpp call_handlers"},
    {Fact::handler_filters_empty, "each handler's filter list is empty", "builder.hpp handler_holds"},
    {Fact::logger_class, "the named logger's __class__", "direct_road.cpp log, builder.cpp current_plan"},
    {Fact::logger_dict, "the named logger's __dict__", "builder.cpp plan_holds, output.cpp call_handlers"},
    {Fact::handler_class, "each handler's __class__", "builder.hpp handler_holds"},
    {Fact::handler_dict, "each handler's __dict__", "builder.hpp handler_holds"},
    {Fact::formatter_class, "each formatter's __class__", "builder.hpp handler_holds"},
    {Fact::formatter_dict, "each formatter's __dict__", "builder.hpp handler_holds"},
    {Fact::style_class, "each style's __class__", "builder.hpp handler_holds"},
    {Fact::style_dict, "each style's __dict__", "builder.hpp handler_holds"},
    {Fact::stream_closed, "the stream's closed", "descriptor_write.cpp layers_hold"},
    {Fact::stream_encoding, "the stream's encoding", "descriptor_write.cpp layers_hold"},
    {Fact::stream_errors, "the stream's errors", "descriptor_write.cpp layers_hold"},
    {Fact::thread_entry, "the thread's entry of threading._active", "builder.cpp thread_name"},
    {Fact::thread_class, "the thread's __class__", "builder.cpp thread_name"},
    {Fact::thread_dict, "the thread's __dict__", "builder.cpp thread_name"},
    {Fact::trace_function, "a trace function", "interpreter.cpp instrumented"},
    {Fact::profile_function, "a profile function", "interpreter.cpp instrumented"},
    {Fact::monitoring_tool, "a sys.monitoring tool", "interpreter.cpp instrumented"},
};

constexpr bool has_row(Fact fact) {
    for (const Reread& row : kRereads) {
        if (row.fact == fact) {
            return true;
        }
    }
    return false;
}

// `value`, the reading of `F` now: what the record is decided by.
template <Fact F>
constexpr bool reread(bool value) {
    static_assert(has_row(F), "a fact read again on every record is a row of kRereads");
    return value;
}

// ---- the rows, named ---------------------------------------------------------------------

// Every row of the tables as (table, name): "module attribute" and
// "module value" ("logging.logThreads"), "lookup" ("asyncio.current_task"),
// "class attribute", "unhidden" and "size test" ("Logger.handle"),
// "instance value" ("handler.lock") and "reread" (its text). Needs the
// originals (the classes' names).
Ref listing();

}  // namespace lm::logger::direct_road
