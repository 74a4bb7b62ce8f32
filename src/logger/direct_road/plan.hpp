// Plans for named loggers and their handlers (plan.cpp).
#pragma once

#include "core/held.hpp"
#include "core/interpreter.hpp"
#include "logger/direct_road/checks.hpp"
#include "logger/direct_road/instance.hpp"
#include "logger/direct_road/originals.hpp"

namespace lm::logger::direct_road {

// ---- plans for named loggers (plan.cpp) ----------------------------------------

constexpr int kMaxHandlers = 6;

struct KeptPlan;

// What the plan read of one handler. Its objects are borrowed from the
// instance dicts that the plan's proof holds, and followed only while the
// proof is still; the dicts themselves are compared with the ones the
// objects have now, which no watcher sees.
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
    // The kept plan this one was copied from, as it was built, and the
    // parts of its proof for the handler (its class and dict) and for its
    // format (the formatter's dict and the style's).
    KeptPlan* kept;
    unsigned build;
    Proof::Part part, format_part;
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

// A plan as kept for a named logger: the plan, the proof of everything it
// was read from, and which build of its slot it is. A record follows a
// copy, so that a record logged meanwhile may replace the slot.
struct KeptPlan {
    Plan plan;
    Proof proof;
    unsigned build = 0;
};

// The proof of the kept plan `h` was copied from still holds, or its part.
inline bool plan_still(const HandlerPlan& h) {
    return h.kept->build == h.build && h.kept->proof.still();
}
inline bool plan_still(const HandlerPlan& h, const Proof::Part& part) {
    return h.kept->build == h.build && h.kept->proof.still(part);
}

// handler.<attribute> reads what the plan read: the handler's part of the
// plan's proof holds, and the handler still has its planned class and
// instance dict.
inline bool handler_attributes_unchanged(const HandlerPlan& h, PyObject* handler) {
    if (Py_TYPE(handler) != h.type.get() || !plan_still(h, h.part)) {
        return false;
    }
    const Ref dict = dict_of(handler);
    return h.dict.is(dict.get());
}

// The handler itself is as planned: its attributes as above, and no
// filters. That is all its handling needs but its format(), which also
// needs the formatter and its style.
inline bool handler_as_planned(const HandlerPlan& h, PyObject* handler) {
    return h.handler.is(handler) && handler_attributes_unchanged(h, handler) &&
           PyList_GET_SIZE(h.filters.get()) == 0;
}

// An object of the plan still has its planned class and instance dict.
inline bool object_as_planned(PyObject* obj, PyTypeObject* type, const Compared<>& dict) {
    if (Py_TYPE(obj) != type) {
        return false;
    }
    const Ref now = dict_of(obj);
    return dict.is(now.get());
}

// What no watcher sees of a planned handler: it is the list's entry, of
// its planned class with its planned instance dict and no filters, and so
// are its formatter and the formatter's style. Follows what the plan
// borrowed: only once the plan's proof is known to hold.
inline bool handler_reads_as_planned(const HandlerPlan& h, PyObject* handler) {
    const Originals& o = originals();
    return h.handler.is(handler) && object_as_planned(handler, h.type.get(), h.dict) &&
           PyList_GET_SIZE(h.filters.get()) == 0 &&
           object_as_planned(h.formatter.get(), as_type(o.formatter), h.formatter_dict) &&
           object_as_planned(h.style.get(), as_type(o.percent_style), h.style_dict);
}

// The handler, its formatter and the formatter's style are as planned.
inline bool handler_unchanged(const HandlerPlan& h, PyObject* handler) {
    return plan_still(h, h.part) && plan_still(h, h.format_part) &&
           handler_reads_as_planned(h, handler);
}

// A copy of the plan of `logger`, when the direct road applies to it.
bool current_plan(PyObject* logger, Plan& out);

}  // namespace lm::logger::direct_road
