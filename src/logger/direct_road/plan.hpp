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

// The Seen members are stamps that a check may move forward (see
// core/interpreter.hpp), hence mutable.
struct HandlerPlan {
    Compared<> handler;  // the entry of the logger's handler list planned for
    Kind kind;
    PyTypeObject* type;  // the kind's class (one of the originals)
    mutable Seen type_seen;
    mutable Seen dict_seen;
    Borrowed<> filters;  // held by the handler's dict
    Borrowed<> level;    // held by the handler's dict
    Borrowed<> formatter;  // held by the handler's dict
    mutable Seen formatter_seen;
    Borrowed<> style;  // held by the formatter's dict
    mutable Seen style_seen;
    Format format;
    // Read by the handler's code on every record; held by the handler's dict
    // (terminator: or by the class). Null: look it up.
    Borrowed<> lock;
    Borrowed<> stream;
    Borrowed<> terminator;
    // The file handler's: its own lock and its size limit. Null: look it up.
    Borrowed<> file_lock;
    Borrowed<> max_bytes;
    bool own_size_test;  // _should_rollover set on the handler itself
};

struct Plan {
    Compared<> logger{};
    mutable Seen dict_seen;
    bool eligible = false;
    Borrowed<> filters{};   // held by the logger's dict
    Borrowed<> handlers{};  // held by the logger's dict
    int count = 0;
    HandlerPlan handler[kMaxHandlers];
};


// handler.<attribute> reads what the plan read: the handler is still of
// its class, which is unchanged, and so is its instance dict.
inline bool handler_attributes_unchanged(const HandlerPlan& h, PyObject* handler) {
    if (Py_TYPE(handler) != h.type || !unchanged(h.type, h.type_seen)) {
        return false;
    }
    const Ref dict_held = dict_of(handler);
    PyObject* dict = dict_held.get();
    return dict != nullptr && unchanged(dict, h.dict_seen);
}

// The handler itself is as planned: its attributes as above, and no
// filters. That is all its handling needs but its format(), which also
// needs the formatter and its style.
inline bool handler_as_planned(const HandlerPlan& h, PyObject* handler) {
    return h.handler.is(handler) && handler_attributes_unchanged(h, handler) &&
           PyList_GET_SIZE(h.filters.get()) == 0;
}

// The handler, its formatter and the formatter's style are as planned.
inline bool handler_unchanged(const HandlerPlan& h, PyObject* handler) {
    if (!handler_as_planned(h, handler)) {
        return false;
    }
    // The formatter is held by the handler's dict, the style by the
    // formatter's: each is looked at only once its holder is known unchanged.
    Originals& o = originals();
    if (Py_TYPE(h.formatter.get()) != as_type(o.formatter)) {
        return false;
    }
    const Ref formatter_dict_held = dict_of(h.formatter.get());
    PyObject* formatter_dict = formatter_dict_held.get();
    if (formatter_dict == nullptr || !unchanged(formatter_dict, h.formatter_seen) ||
        Py_TYPE(h.style.get()) != as_type(o.percent_style)) {
        return false;
    }
    const Ref style_dict_held = dict_of(h.style.get());
    PyObject* style_dict = style_dict_held.get();
    return style_dict != nullptr && unchanged(style_dict, h.style_seen);
}

// A copy of the plan of `logger`, when the direct road applies to it.
bool current_plan(PyObject* logger, Plan& out);

}  // namespace lm::logger::direct_road
