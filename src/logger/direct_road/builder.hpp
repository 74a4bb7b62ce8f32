// The loop over the tables of conditions.hpp: what the direct road builds
// from them, and the one check of each thing built (builder.cpp).
//
//   the global layer  module_attrs(), module_values(), lookups() and
//                     class_attrs(), read into a GlobalLayer with the proof
//                     of all it read
//   a thread's name   threading._active's entry for the calling thread
//   a Logger class    its instances' attributes that log() reads are
//                     instance entries
//   a plan            instance_values(), read from a named logger, its
//                     handlers, their formatters and styles, into a Plan
//                     with one proof, a part of it per handler
//
// What no watcher sees (kRereads) is read again on every record, through
// reread<Fact>().
#pragma once


#include "core/held.hpp"
#include "core/interpreter.hpp"
#include "core/state.hpp"
#include "logger/direct_road/conditions.hpp"
#include "logger/direct_road/instance.hpp"

namespace lm::logger::direct_road {

// ---- the global layer -------------------------------------------------------------------

inline GlobalLayer& global_layer() {
    return process_state<GlobalLayer>();
}

// Rebuilds the global layer.
bool build_global_layer(GlobalLayer& g);

// The global layer at a record's entry: rebuilt when its proof no longer
// holds; null when the direct road does not apply.
inline GlobalLayer* entry_layer() {
    GlobalLayer& g = global_layer();
    if (!g.proof.still() || g.proof.empty()) {
        g.ok = build_global_layer(g);
    }
    return g.ok ? &g : nullptr;
}

// ---- the calling thread -------------------------------------------------------------------

// The name of this thread's threading.Thread, borrowed; null when the
// ordinary road must run. `as_kept`: it was the kept entry's, found with
// nothing read anew and nothing let go, so no code ran.
PyObject* thread_name(bool& as_kept);

// ---- the Logger instance's class ----------------------------------------------------------

bool self_type_ok(PyTypeObject* type);

// self.<name> for a self whose class passed self_type_ok() with nothing
// run since: its instance dict (`dict`, as dict_of(self) gave it just now),
// or the lookup that raises.
inline Ref self_attr(PyObject* self, PyObject* dict, PyObject* name) {
    if (dict != nullptr) {
        if (PyObject* value = dict_item(dict, name)) {
            return Ref::retain(value);
        }
    }
    return getattr(self, name);
}
// The same, with self's instance dict taken now.
inline Ref self_attr(PyObject* self, PyObject* name) {
    const Ref dict = dict_of(self);
    return self_attr(self, dict.get(), name);
}

// The attributes of self that log() reads.
enum class SelfAttr { logger, file_log_level, gui_logger, gui_log_level };
inline constexpr int kSelfAttrs = 4;

// What log() read of one Logger: its class, its instance dict and the
// attributes' entries there, kept while the class and the attributes are
// unchanged (one proof) and the Logger still has that class and dict,
// which no watcher sees. self_type_ok()'s verdict rests on the class
// alone, so it holds while the entry does.
struct SelfSeen {
    Compared<> self{};
    Compared<PyTypeObject> type{};  // held by the proof
    Borrowed<> dict{};              // held by the proof
    Proof proof;                    // the class, and self's attributes
    Borrowed<> attrs[kSelfAttrs]{};  // held by the dict; null where it has none

    // Asked before anything of the entry is followed.
    bool holds(PyObject* obj) {
        return self.is(obj) && type.is(Py_TYPE(obj)) &&
               dict.get() == instance_dict_in_place(obj) && proof.still();
    }
};

// self's attributes as log() reads them, for one record: from the entry
// kept for self while it holds, else from self's instance dict (with
// nothing run since self's class passed self_type_ok()), else by lookup.
class SelfAttrs {
public:
    explicit SelfAttrs(PyObject* self) : self_(self) {}

    // Finds or makes self's entry. False when self's class does not pass
    // self_type_ok(): the ordinary road must run. Code may run in here (a
    // replaced entry is let go): what the caller asked before, it asks again.
    bool open();

    // self.<attr>, with nothing run since open(): as the attribute lookup
    // would find it (or the lookup, which raises).
    Ref fresh(SelfAttr attr) const {
        if (seen_ != nullptr) {
            if (PyObject* value = seen_->attrs[index(attr)].get()) {
                return Ref::retain(value);
            }
            return getattr(self_, name(attr));
        }
        return self_attr(self_, dict_.get(), name(attr));
    }

    // self.<attr>, after code may have run: the entry's while it still holds.
    Ref now(SelfAttr attr) const {
        if (seen_ != nullptr && seen_->holds(self_)) {
            if (PyObject* value = seen_->attrs[index(attr)].get()) {
                return Ref::retain(value);
            }
        }
        return getattr(self_, name(attr));
    }

    // self's instance dict, as dict_of(self) gives it, with nothing run
    // since open(); null when it has none.
    PyObject* dict() const { return seen_ != nullptr ? seen_->dict.get() : dict_.get(); }

private:
    static int index(SelfAttr attr) { return static_cast<int>(attr); }
    static PyObject* name(SelfAttr attr);

    PyObject* self_;
    SelfSeen* seen_ = nullptr;
    Ref dict_;  // where no entry is kept
};

// ---- plans for named loggers ----------------------------------------------------------------

// An object of the plan still has its planned class and instance dict.
inline bool object_as_planned(PyObject* obj, PyTypeObject* type, const Compared<>& dict) {
    return Py_TYPE(obj) == type && dict.is(instance_dict_in_place(obj));
}

// A part of the proof of the kept plan `h` is part of still holds (the
// named logger's: Plan::logger_part).
inline bool plan_still(const HandlerPlan& h, const Proof::Part& part) {
    return h.kept->proof.still(part);
}

// The one check of a planned handler, before anything the plan read of it
// is used, and again after any code may have run: it is the list's entry,
// the handler's part of the plan's proof holds (its class, and the
// attributes of the handler, its formatter and the style), and what no
// watcher sees of them reads as planned.
//
// Its first half, handler_itself_holds, is what reading the handler's own
// attributes depends on: the handler, its class (whose changes include
// those of its bases) and its instance dict as planned. The rereads alone,
// handler_reads_as_planned, answer for a caller that has just found the
// plan's whole proof still.
inline bool handler_itself_reads_as_planned(const HandlerPlan& h, PyObject* handler) {
    return h.handler.is(handler) &&
           reread<Fact::handler_class>(Py_TYPE(handler) == h.type.get()) &&
           reread<Fact::handler_dict>(object_as_planned(handler, h.type.get(), h.dict));
}
inline bool handler_itself_holds(const HandlerPlan& h, PyObject* handler) {
    return plan_still(h, h.part) && handler_itself_reads_as_planned(h, handler);
}
inline bool handler_reads_as_planned(const HandlerPlan& h, PyObject* handler) {
    const Originals& o = originals();
    return handler_itself_reads_as_planned(h, handler) &&
           reread<Fact::handler_filters_empty>(PyList_GET_SIZE(h.filters.get()) == 0) &&
           reread<Fact::formatter_class>(Py_TYPE(h.formatter.get()) == as_type(o.formatter)) &&
           reread<Fact::formatter_dict>(
               object_as_planned(h.formatter.get(), as_type(o.formatter), h.formatter_dict)) &&
           reread<Fact::style_class>(Py_TYPE(h.style.get()) == as_type(o.percent_style)) &&
           reread<Fact::style_dict>(
               object_as_planned(h.style.get(), as_type(o.percent_style), h.style_dict));
}
inline bool handler_holds(const HandlerPlan& h, PyObject* handler) {
    return plan_still(h, h.part) && handler_reads_as_planned(h, handler);
}

// The kept plan of `logger`, shared with the record that follows it, when
// the direct road applies to it; empty otherwise. It stays as it was built
// while the record holds it, whatever the record's handlers run: a plan
// built meanwhile is a new one. `as_kept`: it was the kept plan, found
// holding with nothing let go (no code ran), so the global layer and each
// planned handler still hold as they did before it was asked, and do.
Shared<KeptPlan> current_plan(PyObject* logger, bool& as_kept);

}  // namespace lm::logger::direct_road
