// What must hold for the direct road: the global layer, the calling thread and
// the Logger instance's class (checks.cpp).
#pragma once

#include <vector>

#include "core/state.hpp"
#include "core/interpreter.hpp"
#include "logger/direct_road/instance.hpp"
#include "logger/direct_road/originals.hpp"

namespace lm::logger::direct_road {

// ---- the global layer ----------------------------------------------------------

struct GlobalLayer {
    bool ok = false;
    bool size_test = false;  // the file handler's _should_rollover is the original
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

inline GlobalLayer& global_layer() {
    return process_state<GlobalLayer>();
}

// Rebuilds the global layer (checks.cpp).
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

// ---- the calling thread (checks.cpp) ------------------------------------------------

PyObject* thread_name();

// ---- the Logger instance's class (checks.cpp) ------------------------------------------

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

}  // namespace lm::logger::direct_road
