// Plans for named loggers and their handlers.
#include "core/state.hpp"
#include "logger/direct_road/conditions.hpp"
#include "logger/direct_road/plan.hpp"
#include "logger/formats.hpp"

namespace lm::logger::direct_road {

namespace {

// ---- plans for named loggers ----------------------------------------------------

struct Plans : RoundRobin<KeptPlan, 8> {};

// The builds of the plans' slots, each new.
struct PlanBuilds {
    unsigned last = 0;
};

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

bool plan_formatter(HandlerPlan& h, Proof& proof, PyObject* formatter) {
    Originals& o = originals();
    const Ref dict_held = plain_dict(formatter, o.formatter, LM_TEXT("datefmt"));
    PyObject* dict = dict_held.get();
    if (dict == nullptr) {
        return false;
    }
    proof.add_attributes(formatter, dict);
    PyObject* style = dict_item(dict, LM_TEXT("_style"));
    const Ref style_dict_held = plain_dict(style, o.percent_style, LM_TEXT("_defaults"));
    PyObject* style_dict = style_dict_held.get();
    if (style_dict == nullptr) {
        return false;
    }
    proof.add_attributes(style, style_dict);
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
    h.formatter_dict = Compared<>(dict);
    h.style = Borrowed<>(style);
    h.style_dict = Compared<>(style_dict);
    return true;
}

bool plan_handler(HandlerPlan& h, Proof& proof, PyObject* handler) {
    Originals& o = originals();
    h.handler = Compared<>(handler);
    if (Py_TYPE(handler) == as_type(o.stream_handler)) {
        h.kind = Kind::stream;
    } else if (Py_TYPE(handler) == as_type(o.file_handler)) {
        h.kind = Kind::file;
    } else {
        return false;
    }
    h.type = Borrowed<PyTypeObject>(Py_TYPE(handler));  // one of the originals
    const Ref dict_held = dict_of(handler);
    PyObject* dict = dict_held.get();
    const Proof::Part begun = proof.begin_part();
    if (dict == nullptr || !proof.add(h.type.get())) {
        return false;
    }
    proof.add_attributes(handler, dict);
    h.part = proof.end_part(begun);
    h.dict = Compared<>(dict);
    // The methods the direct road stands in for must be the class's.
    if (hides_class_attr(dict, h.type.get())) {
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
    const Proof::Part format_begun = proof.begin_part();
    if (!plan_formatter(h, proof, dict_item(dict, LM_TEXT("formatter")))) {
        return false;
    }
    h.format_part = proof.end_part(format_begun);
    return true;
}

void build_plan(KeptPlan& k, PyObject* logger, PyObject* dict) {
    k.plan = Plan{};
    k.proof.clear();
    k.build = ++process_state<PlanBuilds>().last;
    Plan& p = k.plan;
    p.logger = Compared<>(logger);
    p.dict = Compared<>(dict);
    const Proof::Part begun = k.proof.begin_part();
    k.proof.add_attributes(logger, dict);
    p.logger_part = k.proof.end_part(begun);
    for (HandlerPlan& h : p.handler) {
        h.kept = &k;
        h.build = k.build;
    }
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
        if (!plan_handler(p.handler[i], k.proof, PyList_GET_ITEM(handlers, i))) {
            return;
        }
    }
    p.eligible = true;
}

// What no watcher sees of a plan whose proof holds: the lists' contents,
// each planned object's class and instance dict.
bool plan_holds(const KeptPlan& k, PyObject* dict) {
    const Plan& p = k.plan;
    if (!p.eligible || !p.dict.is(dict) || PyList_GET_SIZE(p.filters.get()) != 0 ||
        PyList_GET_SIZE(p.handlers.get()) != p.count) {
        return false;
    }
    for (int i = 0; i < p.count; ++i) {
        if (!handler_reads_as_planned(p.handler[i], PyList_GET_ITEM(p.handlers.get(), i))) {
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
    KeptPlan* kept = plans.find([&](KeptPlan& k) { return k.plan.logger.is(logger); });
    if (kept == nullptr) {
        kept = &plans.replace();
    } else if (kept->plan.eligible && kept->proof.still() && plan_holds(*kept, dict)) {
        out = kept->plan;
        return true;
    }
    // A handler, formatter or list may have changed in place; a refusal
    // is not kept, since what refused may live outside what the plan read.
    build_plan(*kept, logger, dict);
    if (!kept->proof.still() || !plan_holds(*kept, dict)) {
        return false;
    }
    out = kept->plan;
    return true;
}

}  // namespace lm::logger::direct_road
