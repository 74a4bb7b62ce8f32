// Plans for named loggers and their handlers.
#include "core/state.hpp"
#include "logger/direct_road/conditions.hpp"
#include "logger/direct_road/plan.hpp"
#include "logger/formats.hpp"

namespace lm::logger::direct_road {

namespace {

// ---- plans for named loggers ----------------------------------------------------

struct Plans : RoundRobin<Plan, 8> {};

// No key of the instance dict hides an attribute of its class.
bool shadows_nothing(PyObject* dict, PyTypeObject* type) {
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_CheckExact(key) || type_lookup(type, key) != nullptr) {
            return false;
        }
    }
    return true;
}

// The instance dict of `obj` when obj is exactly of `type`, no key of the
// dict hides an attribute of the class and obj.<unset> is None; else empty.
Ref plain_dict(PyObject* obj, const Ref& type, PyObject* unset) {
    if (obj == nullptr || Py_TYPE(obj) != as_type(type)) {
        return Ref{};
    }
    Ref dict = dict_of(obj);
    if (!dict || !shadows_nothing(dict.get(), as_type(type)) || dict_item(dict.get(), unset) != Py_None) {
        return Ref{};
    }
    return dict;
}

bool plan_formatter(HandlerPlan& h, PyObject* formatter) {
    Originals& o = originals();
    const Ref dict_held = plain_dict(formatter, o.formatter, LM_TEXT("datefmt"));
    PyObject* dict = dict_held.get();
    if (dict == nullptr) {
        return false;
    }
    PyObject* style = dict_item(dict, LM_TEXT("_style"));
    const Ref style_dict_held = plain_dict(style, o.percent_style, LM_TEXT("_defaults"));
    PyObject* style_dict = style_dict_held.get();
    if (style_dict == nullptr) {
        return false;
    }
    PyObject* fmt = dict_item(style_dict, LM_TEXT("_fmt"));
    if (fmt == nullptr || !PyUnicode_CheckExact(fmt)) {
        return false;
    }
    if (PyUnicode_CompareWithASCIIString(fmt, kSimpleFormat) == 0) {
        h.format = Format::simple;
    } else if (PyUnicode_CompareWithASCIIString(fmt, kDetailedFormat) == 0) {
        h.format = Format::detailed;
    } else {
        return false;
    }
    h.formatter = Borrowed<>(formatter);
    h.formatter_seen = look_attributes(formatter, dict);
    h.style = Borrowed<>(style);
    h.style_seen = look_attributes(style, style_dict);
    return true;
}

bool plan_handler(HandlerPlan& h, PyObject* handler) {
    Originals& o = originals();
    h.handler = Compared<>(handler);
    if (Py_TYPE(handler) == as_type(o.stream_handler)) {
        h.kind = Kind::stream;
    } else if (Py_TYPE(handler) == as_type(o.file_handler)) {
        h.kind = Kind::file;
    } else {
        return false;
    }
    h.type = Py_TYPE(handler);
    const Ref dict_held = dict_of(handler);
    PyObject* dict = dict_held.get();
    if (dict == nullptr || !look(h.type, h.type_seen)) {
        return false;
    }
    h.dict_seen = look_attributes(handler, dict);
    // The methods the direct road stands in for must be the class's.
    if (hides_class_attr(dict, h.type)) {
        return false;
    }
    h.lock = Borrowed<>(dict_item(dict, LM_TEXT("lock")));
    h.stream = Borrowed<>(dict_item(dict, LM_TEXT("stream")));
    PyObject* terminator = dict_item(dict, LM_TEXT("terminator"));
    h.terminator = Borrowed<>(terminator != nullptr
                                  ? terminator
                                  : type_lookup(Py_TYPE(handler), LM_TEXT("terminator")));
    h.file_lock = Borrowed<>(h.kind == Kind::file ? dict_item(dict, LM_TEXT("_lock")) : nullptr);
    h.max_bytes = Borrowed<>(h.kind == Kind::file ? dict_item(dict, LM_TEXT("maxBytes")) : nullptr);
    h.own_size_test = dict_item(dict, LM_TEXT("_should_rollover")) != nullptr;
    PyObject* filters = dict_item(dict, LM_TEXT("filters"));
    PyObject* level = dict_item(dict, LM_TEXT("level"));
    if (filters == nullptr || !PyList_CheckExact(filters) || level == nullptr ||
        !PyLong_CheckExact(level)) {
        return false;
    }
    h.filters = Borrowed<>(filters);
    h.level = Borrowed<>(level);
    return plan_formatter(h, dict_item(dict, LM_TEXT("formatter")));
}

void build_plan(Plan& p, PyObject* logger, PyObject* dict) {
    p = Plan{};
    p.logger = Compared<>(logger);
    p.dict_seen = look_attributes(logger, dict);
    if (hides_class_attr(dict, as_type(originals().logger)) ||
        dict_item(dict, LM_TEXT("name")) == nullptr) {
        return;
    }
    bool disabled = true, propagate = true;
    if (!plain_flag(dict_item(dict, LM_TEXT("disabled")), disabled) || disabled ||
        !plain_flag(dict_item(dict, LM_TEXT("propagate")), propagate) || propagate) {
        return;
    }
    PyObject* filters = dict_item(dict, LM_TEXT("filters"));
    PyObject* handlers = dict_item(dict, LM_TEXT("handlers"));
    if (filters == nullptr || !PyList_CheckExact(filters) || handlers == nullptr ||
        !PyList_CheckExact(handlers)) {
        return;
    }
    p.filters = Borrowed<>(filters);
    p.handlers = Borrowed<>(handlers);
    const Py_ssize_t count = PyList_GET_SIZE(handlers);
    if (count < 1 || count > kMaxHandlers) {
        return;  // no handler: lastResort's business
    }
    p.count = static_cast<int>(count);
    for (int i = 0; i < p.count; ++i) {
        if (!plan_handler(p.handler[i], PyList_GET_ITEM(handlers, i))) {
            return;
        }
    }
    p.eligible = true;
}

bool plan_unchanged(const Plan& p) {
    if (PyList_GET_SIZE(p.filters.get()) != 0 || PyList_GET_SIZE(p.handlers.get()) != p.count) {
        return false;
    }
    for (int i = 0; i < p.count; ++i) {
        if (!handler_unchanged(p.handler[i], PyList_GET_ITEM(p.handlers.get(), i))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// A copy of the plan of `logger`, when the direct road applies to it.
bool current_plan(PyObject* logger, Plan& out) {
    if (Py_TYPE(logger) != as_type(originals().logger)) {
        return false;
    }
    const Ref dict_held = dict_of(logger);
    PyObject* dict = dict_held.get();
    if (dict == nullptr) {
        return false;
    }
    Plans& plans = process_state<Plans>();
    Plan* plan =
        plans.find([&](Plan& p) { return p.logger.is(logger) && unchanged(dict, p.dict_seen); });
    if (plan == nullptr) {
        plan = &plans.replace();
        build_plan(*plan, logger, dict);
    } else if (!plan->eligible || !plan_unchanged(*plan)) {
        // A handler, formatter or list may have changed in place; a refusal
        // is not kept, since what refused may live outside the logger's dict.
        build_plan(*plan, logger, dict);
    }
    if (!plan->eligible || !plan_unchanged(*plan)) {
        return false;
    }
    out = *plan;
    return true;
}

}  // namespace lm::logger::direct_road
