// Plans for named loggers and their handlers.
#include "core/state.hpp"
#include "logger/direct_road/conditions.hpp"
#include "logger/direct_road/plan.hpp"
#include "logger/formats.hpp"

#include <algorithm>
#include <vector>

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

// The rows' names, interned once, kept for the process.
struct RowNames {
    std::vector<PyObject*> names;
};

PyObject* row_name(std::size_t i) {
    std::vector<PyObject*>& names = process_state<RowNames>().names;
    if (names.empty()) {
        for (const InstanceValue& row : instance_values()) {
            names.push_back(intern_literal(row.name));
        }
    }
    return names[i];
}

// What a plan is being built into.
struct Building {
    KeptPlan& kept;
    HandlerPlan* handler = nullptr;  // while a handler's rows are read
};

bool plan_object(Building& b, Holder holder, PyObject* obj);

// One row: `value` is dict[row.name] (null when there is none).
bool read_row(Building& b, const InstanceValue& row, PyObject* value, PyObject* obj) {
    Plan& p = b.kept.plan;
    HandlerPlan* h = b.handler;
    bool flag = true;
    switch (row.test) {
    case Test::present:
        return value != nullptr;
    case Test::false_flag:
        return plain_flag(value, flag) && !flag;
    case Test::exact_list:
        if (value == nullptr || !PyList_CheckExact(value)) {
            return false;
        }
        break;
    case Test::exact_int:
        if (value == nullptr || !PyLong_CheckExact(value)) {
            return false;
        }
        break;
    case Test::none:
        return value == Py_None;
    case Test::kept:
        break;
    case Test::kept_not_none:
        if (value == Py_None) {
            return false;
        }
        break;
    case Test::kept_or_class:
        if (value == nullptr) {
            value = type_lookup(Py_TYPE(obj), row_name(static_cast<std::size_t>(&row - instance_values().data())));
        }
        break;
    case Test::own:
        h->own_size_test = value != nullptr;
        return true;
    case Test::formatter:
    case Test::style:
        if (value == nullptr) {
            return false;
        }
        h->*row.handler_field = Borrowed<>(value);
        return plan_object(b, row.test == Test::formatter ? Holder::formatter : Holder::style, value);
    case Test::one_format:
        if (value == nullptr || !PyUnicode_CheckExact(value)) {
            return false;
        }
        if (PyUnicode_CompareWithASCIIString(value, kSimpleFormat) == 0) {
            h->format = Format::simple;
        } else if (PyUnicode_CompareWithASCIIString(value, kDetailedFormat) == 0) {
            h->format = Format::detailed;
        } else {
            return false;
        }
        return true;
    case Test::hides_nothing:
        return true;  // read by plan_object, over the whole dict
    }
    if (row.plan_field != nullptr) {
        p.*row.plan_field = Borrowed<>(value);
    } else if (row.handler_field != nullptr) {
        h->*row.handler_field = Borrowed<>(value);
    }
    return true;
}

// The class `obj` must be of exactly, as its holder says.
PyTypeObject* holder_class(const Building& b, Holder holder) {
    const Originals& o = originals();
    switch (holder) {
    case Holder::named_logger:
        return as_type(o.logger);
    case Holder::handler:
        return b.handler->type.get();
    case Holder::formatter:
        return as_type(o.formatter);
    case Holder::style:
        return as_type(o.percent_style);
    }
    return nullptr;
}

// Watches the holder, then reads its rows: `obj`, of exactly its holder's
// class, with its attributes in its instance dict, added to the proof
// before any of them decides.
bool plan_object(Building& b, Holder holder, PyObject* obj) {
    PyTypeObject* type = holder_class(b, holder);
    if (Py_TYPE(obj) != type) {
        return false;
    }
    const Ref dict_held = dict_of(obj);
    PyObject* dict = dict_held.get();
    if (dict == nullptr) {
        return false;
    }
    Proof& proof = b.kept.proof;
    HandlerPlan* h = b.handler;
    switch (holder) {
    case Holder::named_logger: {
        const Proof::Part begun = proof.begin_part();
        proof.add_attributes(obj, dict);
        b.kept.plan.logger_part = proof.end_part(begun);
        b.kept.plan.dict = Compared<>(dict);
        break;
    }
    case Holder::handler: {
        const Proof::Part begun = proof.begin_part();
        if (!proof.add(type)) {
            return false;
        }
        proof.add_attributes(obj, dict);
        h->part = proof.end_part(begun);
        h->dict = Compared<>(dict);
        break;
    }
    case Holder::formatter:
        proof.add_attributes(obj, dict);
        h->formatter_dict = Compared<>(dict);
        break;
    case Holder::style:
        proof.add_attributes(obj, dict);
        h->style_dict = Compared<>(dict);
        break;
    }
    // The methods the direct road stands in for must be the class's.
    if ((holder == Holder::named_logger || holder == Holder::handler) && hides_class_attr(dict, type)) {
        return false;
    }
    const std::span<const InstanceValue> rows = instance_values();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const InstanceValue& row = rows[i];
        if (row.holder != holder || (row.only == Only::file && h->kind != Kind::file)) {
            continue;
        }
        if (row.test == Test::hides_nothing) {
            if (!shadows_nothing(dict, type)) {
                return false;
            }
            continue;
        }
        const Proof::Part format_begun = proof.begin_part();
        if (!read_row(b, row, dict_item(dict, row_name(i)), obj)) {
            return false;
        }
        if (row.test == Test::formatter) {
            h->format_part = proof.end_part(format_begun);
        }
    }
    return true;
}

bool plan_handler(Building& b, HandlerPlan& h, PyObject* handler) {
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
    h.lock = h.stream = h.terminator = h.file_lock = h.max_bytes = Borrowed<>(nullptr);
    b.handler = &h;
    return plan_object(b, Holder::handler, handler);
}

void build_plan(KeptPlan& k, PyObject* logger) {
    k.plan = Plan{};
    k.proof.clear();
    k.build = ++process_state<PlanBuilds>().last;
    Plan& p = k.plan;
    p.logger = Compared<>(logger);
    for (HandlerPlan& h : p.handler) {
        h.kept = &k;
        h.build = k.build;
    }
    Building b{k};
    if (!plan_object(b, Holder::named_logger, logger)) {
        return;
    }
    PyObject* handlers = p.handlers.get();
    const Py_ssize_t count = PyList_GET_SIZE(handlers);
    if (count < 1 || count > kMaxHandlers) {
        return;  // no handler: lastResort's business
    }
    p.count = static_cast<int>(count);
    for (int i = 0; i < p.count; ++i) {
        if (!plan_handler(b, p.handler[i], PyList_GET_ITEM(handlers, i))) {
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

// `from`, as a record follows it: the handlers past its count are left
// out, as nothing reads them.
void copy_plan(Plan& out, const Plan& from) {
    out.logger = from.logger;
    out.dict = from.dict;
    out.logger_part = from.logger_part;
    out.eligible = from.eligible;
    out.filters = from.filters;
    out.handlers = from.handlers;
    out.count = from.count;
    std::copy_n(from.handler, from.count, out.handler);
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
        copy_plan(out, kept->plan);
        return true;
    }
    // A handler, formatter or list may have changed in place; a refusal
    // is not kept, since what refused may live outside what the plan read.
    build_plan(*kept, logger);
    if (!kept->proof.still() || !plan_holds(*kept, dict)) {
        return false;
    }
    copy_plan(out, kept->plan);
    return true;
}

}  // namespace lm::logger::direct_road
