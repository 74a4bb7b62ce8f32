// What the module needs to know of the interpreter it runs on.
//
// The module is built for CPython 3.11, 3.12 and 3.13. Where they differ,
// the answer is given here: this header and interpreter.cpp are the only
// files that test the interpreter's version or read its internals, so the
// rest of the code reads as if there were one CPython.
//
//   change detection    "has this dict / this class changed since I
//                       looked?": the version tags of 3.11; the dict and
//                       type watchers of 3.12 and later, which feed the
//                       module's own counter
//   type_dict           a class's own namespace (tp_dict / PyType_GetDict)
//   raised exceptions   the error indicator as one exception object
//   instrumented()      a tracer, a profiler or a sys.monitoring tool that
//                       would see the Python code the direct road skips
//   current_thread_state  the thread state holding the GIL, without the GIL
//   dict_at_fixed_offset  a C type's instance dict, read in place
//   member flags        the names of PyMemberDef's types and flags
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/ref.hpp"

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "loggerModule is written for CPython 3.11 to 3.13"
#endif

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define LM_MEMBER_OBJECT T_OBJECT_EX
#define LM_MEMBER_SSIZE T_PYSSIZET
#define LM_MEMBER_READONLY READONLY
#else
#define LM_MEMBER_OBJECT Py_T_OBJECT_EX
#define LM_MEMBER_SSIZE Py_T_PYSSIZET
#define LM_MEMBER_READONLY Py_READONLY
#endif

namespace lm {

// ---- change detection ------------------------------------------------------------
//
// look() starts watching a dict or a class and returns what was seen: the
// object's identity and a stamp. unchanged(current, seen) is true when
// `current` is the very object seen and nothing has changed it since; a
// true answer may move the stamp forward, so later checks stay cheap.
//
// The identity in a Seen is compared, never followed: the object seen may
// have gone, and another may live at its address. Pass as `current` an
// object that is alive (taken from its holder just now). A dict that dies
// while watched is forgotten, and a new dict at its address never matches
// an older Seen.
//
// What counts as a change: any store, deletion, clear or update of the
// dict, also a store through an instance's attributes into the dict that
// holds them; for a class, anything that changes an attribute lookup on it
// or on one of its bases (assignment to the class or a base, a new __bases__).

using Stamp = std::uint64_t;

struct Seen {
    const void* object = nullptr;
    Stamp stamp = 0;
};

// Sets up what this file needs of the interpreter (its watchers, the
// sys.monitoring functions); the exec slot calls it.
void init_interpreter_support();

// `dict` is a dict (exact or derived).
Seen look(PyObject* dict);
inline bool unchanged(PyObject* dict, Seen& seen);

// The attributes of `obj`, which live in `dict`, its instance dict (as
// PyObject_GenericGetDict gives it). From now on a store into them counts
// as a change of `dict`, also one made by `obj.attr = value`: on 3.13 such
// a store goes into the instance's inline values and tells no watcher, so
// the instance is first set to keep its attributes in `dict` itself
// (`obj.__dict__ = obj.__dict__`, which keeps the same dict and contents).
// A Seen that never matches when that cannot be relied on (checked once,
// on a probe, when the module starts).
Seen look_attributes(PyObject* obj, PyObject* dict);

// False when changes of `type` cannot be seen now (the interpreter has no
// version tag left to give it): the caller must not rely on it.
bool look(PyTypeObject* type, Seen& out);
inline bool unchanged(PyTypeObject* type, Seen& seen);

// A group of dicts and classes checked together, on every record: while
// unchanged() holds, none of them has changed since it was added. The
// group holds its dicts; its classes must be kept alive by the caller. On
// 3.12 and later its common case is one comparison with the module's
// change counter; on 3.11, one load and comparison per member.
class WatchGroup {
public:
    void add(PyObject* dict);
    // False, with nothing added, when the class's changes cannot be seen now
    // (as look() says).
    bool add(PyTypeObject* type);
    inline bool unchanged();
    void clear();
    bool empty() const { return dicts_.empty(); }

private:
    std::vector<Ref> dicts_;  // held
#if PY_VERSION_HEX < 0x030C0000
    template <class T>
    struct Tag {
        const T* at;
        T seen;
    };
    std::vector<Tag<std::uint64_t>> dict_tags_;
    std::vector<Tag<unsigned int>> type_tags_;
#else
    std::vector<Seen> dict_seen_;
    std::vector<std::pair<PyTypeObject*, Seen>> types_;
    Stamp quiet_ = 0;  // when all were last found unchanged
#endif
};

// The checks above are on every record's path: their common case is
// defined here, in line.
#if PY_VERSION_HEX < 0x030C0000

// 3.11's version tags (interpreter.cpp says what they are).
inline bool unchanged(PyObject* dict, Seen& seen) {
    return dict == seen.object && reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == seen.stamp;
}

inline bool unchanged(PyTypeObject* type, Seen& seen) {
    return type == seen.object && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 &&
           type->tp_version_tag != 0 && type->tp_version_tag == seen.stamp;
}

// A dict's tag and a class's tag, read in place. A change of a class
// drops its valid flag and sets its tag to 0 together, so the tag alone
// tells.
inline bool WatchGroup::unchanged() {
    for (const auto& t : dict_tags_) {
        if (*t.at != t.seen) {
            return false;
        }
    }
    for (const auto& t : type_tags_) {
        if (*t.at != t.seen) {
            return false;
        }
    }
    return true;
}

#else

namespace watched {
// The module's change counter: moves with every change of anything watched.
// A plain integer rather than a process_state object, so that the checks in
// line read it without a guard.
extern Stamp now;
// The slow half of unchanged(): the object's own last change.
bool unchanged_since(const void* object, Seen& seen);
}  // namespace watched

inline bool unchanged(PyObject* dict, Seen& seen) {
    return dict == seen.object && (seen.stamp == watched::now || watched::unchanged_since(dict, seen));
}

inline bool unchanged(PyTypeObject* type, Seen& seen) {
    return type == seen.object && (seen.stamp == watched::now || watched::unchanged_since(type, seen));
}

inline bool WatchGroup::unchanged() {
    if (quiet_ == watched::now) {
        return true;
    }
    for (std::size_t i = 0; i < dicts_.size(); ++i) {
        if (!lm::unchanged(dicts_[i].get(), dict_seen_[i])) {
            return false;
        }
    }
    for (auto& [type, seen] : types_) {
        if (!lm::unchanged(type, seen)) {
            return false;
        }
    }
    quiet_ = watched::now;
    return true;
}

#endif

// ---- classes ---------------------------------------------------------------------

// The namespace a class itself defines (not its bases'); empty for a class
// that has none yet.
Ref type_dict(PyTypeObject* type);

// ---- exceptions ---------------------------------------------------------------------

// The exception being raised, taken out of the error indicator as one
// normalised exception object with its traceback attached; empty when no
// error is set.
Ref take_raised_exception();

// Makes `exception` (from take_raised_exception) the exception being
// raised again; an empty Ref clears the indicator.
void set_raised_exception(Ref exception);

// ---- text --------------------------------------------------------------------------

// Makes a str ready for the PyUnicode_* accessors (only 3.11 still has str
// objects that are not). False with an error set when that fails.
bool text_ready(PyObject* text);

// ---- instance dicts --------------------------------------------------------------

// The instance dict of obj, borrowed, when its class keeps it at a fixed
// offset in the instance (a positive tp_dictoffset, as C types such as the
// io classes declare); null when the class keeps it elsewhere (a class
// statement's classes) or obj has none yet. Read in place, with no thread
// state lookup, which PyObject_GenericGetDict makes on 3.12 and later.
inline PyObject* dict_at_fixed_offset(PyObject* obj) noexcept {
    const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
    if (offset <= 0) {
        return nullptr;
    }
    return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset);
}

// ---- thread states -----------------------------------------------------------------

// The thread state that holds the GIL (or, from 3.12, that this thread has
// attached), read without the checks that abort when there is none. Safe
// to call without the GIL; null when there is none. 3.13 makes it public as
// PyThreadState_GetUnchecked; before that it is the private
// _PyThreadState_UncheckedGet, the one private name the module uses.
inline PyThreadState* current_thread_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// ---- instrumentation -----------------------------------------------------------------

// Whether code watching this thread would see the Python functions that
// the direct road stands in for: a trace or profile function
// (sys.settrace, sys.setprofile), or on 3.12 and later any sys.monitoring
// tool in use (cProfile is one there). Such a record must take the
// ordinary road, so that what the tool sees is what the standard library
// does.
bool instrumented(PyThreadState* thread);

}  // namespace lm

// The module slot that states which interpreters may load the module. The
// create slot itself admits one interpreter per process (the first that
// imports the module) with its own ImportError; declaring support lets
// that check, and not the import system's, speak on 3.12 and later. Only
// one interpreter ever runs the module's code, so no second GIL meets it.
#if PY_VERSION_HEX >= 0x030C0000
#define LM_MULTIPLE_INTERPRETERS_SLOT \
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#else
#define LM_MULTIPLE_INTERPRETERS_SLOT
#endif
