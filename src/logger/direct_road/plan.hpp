// Plans for named loggers and their handlers (plan.cpp).
#pragma once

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
    PyObject* handler;
    Kind kind;
    PyTypeObject* type;  // the kind's class (one of the originals)
    mutable Seen type_seen;
    mutable Seen dict_seen;
    PyObject* filters;  // held by the handler's dict
    PyObject* level;
    PyObject* formatter;
    mutable Seen formatter_seen;
    PyObject* style;
    mutable Seen style_seen;
    Format format;
    // Read by the handler's code on every record; held by the handler's dict
    // (terminator: or by the class) while it is unchanged. Null: look it up.
    PyObject* lock;
    PyObject* stream;
    PyObject* terminator;
    // The file handler's: its own lock and its size limit. Null: look it up.
    PyObject* file_lock;
    PyObject* max_bytes;
    bool own_size_test;  // _should_rollover set on the handler itself
};

struct Plan {
    PyObject* logger = nullptr;
    mutable Seen dict_seen;
    bool eligible = false;
    PyObject* filters = nullptr;
    PyObject* handlers = nullptr;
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
    return handler == h.handler && handler_attributes_unchanged(h, handler) &&
           PyList_GET_SIZE(h.filters) == 0;  // held by the handler's dict
}

// The handler, its formatter and the formatter's style are as planned.
inline bool handler_unchanged(const HandlerPlan& h, PyObject* handler) {
    if (!handler_as_planned(h, handler)) {
        return false;
    }
    // The formatter is held by the handler's dict, the style by the
    // formatter's: each is looked at only once its holder is known unchanged.
    Originals& o = originals();
    if (Py_TYPE(h.formatter) != as_type(o.formatter)) {
        return false;
    }
    const Ref formatter_dict_held = dict_of(h.formatter);
    PyObject* formatter_dict = formatter_dict_held.get();
    if (formatter_dict == nullptr || !unchanged(formatter_dict, h.formatter_seen) ||
        Py_TYPE(h.style) != as_type(o.percent_style)) {
        return false;
    }
    const Ref style_dict_held = dict_of(h.style);
    PyObject* style_dict = style_dict_held.get();
    return style_dict != nullptr && unchanged(style_dict, h.style_seen);
}

// A copy of the plan of `logger`, when the direct road applies to it.
bool current_plan(PyObject* logger, Plan& out);

}  // namespace lm::logger::direct_road
