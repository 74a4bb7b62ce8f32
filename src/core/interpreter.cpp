#include "core/state.hpp"
#include "core/interpreter.hpp"

#include <bit>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <new>
#include <string_view>
#include <unordered_map>
#include <utility>

#if !LM_STABLE_ABI
#include <datetime.h>
// The interpreter's locks tried as POSIX semaphores (try_os_lock): where
// the C library is glibc on x86-64, whose sem_trywait of 2.34 and later is
// a newer symbol than the oldest systems the wheels are built for have, the
// call is bound to the symbol those systems have had since 2.2.5 (in their
// libpthread, which the interpreter loads). Elsewhere the interpreter's own
// call tries the lock.
#if defined(__linux__) && defined(__GLIBC__) && defined(__x86_64__) && !LM_STABLE_ABI
#define LM_SEMAPHORE_LOCKS 1
#include <semaphore.h>
__asm__(".symver sem_trywait,sem_trywait@GLIBC_2.2.5");
#else
#define LM_SEMAPHORE_LOCKS 0
#endif
#endif

#include "core/error.hpp"
#include "core/flow.hpp"
#include "core/names.hpp"
#include "core/py.hpp"

namespace lm {

#if LM_STABLE_ABI
namespace detail {
std::atomic<unsigned long> g_exiting_thread{0};
}
#endif

#if LM_DIRECT_ROAD
namespace detail {
Py_ssize_t g_managed_dict_offset = 0;
}
#endif

// ---- change detection: 3.11's version tags ---------------------------------------------
//
// CPython 3.11 keeps in every dict a tag that moves with each change of the
// dict, taken from one global counter (so equal tags mean the same dict in
// the same state), and in every class a tag that is dropped whenever the
// class or one of its bases changes. Neither is documented API; 3.12
// deprecates the dict tag and offers watchers in its place (below).

#if !LM_STABLE_ABI && PY_VERSION_HEX < 0x030C0000

namespace {

bool type_tag_valid(PyTypeObject* type) {
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 && type->tp_version_tag != 0;
}

// A class gets a tag again, after a change dropped it, at its next
// attribute lookup: one is made here for a class of the plain metaclass,
// with a name that no class defines, so that nothing but the lookup runs.
bool give_tag(PyTypeObject* type) {
    if (!type_tag_valid(type) && Py_TYPE(type) == &PyType_Type) {
        Ref found;
        optional_attr(reinterpret_cast<PyObject*>(type), LM_TEXT("__version_probe__"), found);
    }
    return type_tag_valid(type);
}

// A tag that never moves, in a proof that must never be still.
const std::uint64_t kNeverStill = 1;

}  // namespace

#endif

// ---- change detection: watchers (3.12 and later) -------------------------------------------
//
// One dict watcher and one type watcher for the module (an interpreter has
// few slots). Each event moves the module's counter `now` and records it as
// the last change of the object concerned. An object is unchanged since a
// stamp while its last change is not later than the stamp; when nothing
// watched has changed at all since a proof was last found still, that is
// one comparison. A dict that dies while watched is forgotten, and a new
// dict at its address is first recorded with a later change.
//
// A class's watcher fires when the class loses its version tag, and only
// then: after a change the class is quiet until it gets a tag again. A
// class is therefore given a tag when it is added, and refused when it
// cannot have one.

#if !LM_STABLE_ABI && PY_VERSION_HEX >= 0x030C0000

namespace {

// std::allocator, as GCC 11 and later write it, ends a count it cannot
// prove small in std::__throw_bad_array_new_length, which the C++ runtime
// exports only from that version on; the map's buckets would tie the
// module to it. This one asks operator new for the bytes itself.
template <class T>
struct PlainAllocator {
    using value_type = T;
    PlainAllocator() = default;
    template <class U>
    PlainAllocator(const PlainAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
    template <class U>
    bool operator==(const PlainAllocator<U>&) const noexcept {
        return true;
    }
};

struct Watch {
    int dict_watcher = -1;
    int type_watcher = -1;
    // The last change of each watched object that is alive.
    std::unordered_map<const void*, Stamp, std::hash<const void*>, std::equal_to<const void*>,
                       PlainAllocator<std::pair<const void* const, Stamp>>>
        last_change;
};

Watch& watch() {
    return process_state<Watch>();
}

int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    Watch& w = watch();
    ++watched::now;
    const auto found = w.last_change.find(dict);
    if (found != w.last_change.end()) {
        if (event == PyDict_EVENT_DEALLOCATED) {
            w.last_change.erase(found);
        } else {
            found->second = watched::now;
        }
    }
    return 0;
}

int on_type_event(PyTypeObject* type) {
    Watch& w = watch();
    ++watched::now;
    const auto found = w.last_change.find(type);
    if (found != w.last_change.end()) {
        found->second = watched::now;
    }
    return 0;
}

// The stamp from which `object` counts as unchanged.
Stamp start_watching(const void* object) {
    Watch& w = watch();
    const auto [at, inserted] = w.last_change.try_emplace(object, 0);
    if (inserted) {
        at->second = ++watched::now;
    }
    return watched::now;
}

void start_watchers() {
    Watch& w = watch();
    if (w.dict_watcher < 0) {
        w.dict_watcher = check(PyDict_AddWatcher(on_dict_event));
    }
    if (w.type_watcher < 0) {
        w.type_watcher = check(PyType_AddWatcher(on_type_event));
    }
}

}  // namespace

namespace watched {

Stamp now = 1;

bool unchanged_since(const void* object, Stamp stamp) {
    const Watch& w = watch();
    const auto found = w.last_change.find(object);
    return found != w.last_change.end() && found->second <= stamp;
}

}  // namespace watched

#endif

// ---- change detection: proofs ----------------------------------------------------------

void Proof::add(PyObject* dict) {
    held_.push_back(Ref::retain(dict));
#if LM_STABLE_ABI
#elif PY_VERSION_HEX < 0x030C0000
    auto* at = &reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    dict_tags_.push_back({at, *at});
#else
    check(PyDict_Watch(watch().dict_watcher, dict));
    seen_.push_back({dict, start_watching(dict)});
    quiet_ = 0;
#endif
}

bool Proof::add(PyTypeObject* type) {
#if LM_STABLE_ABI
    (void)type;
    return false;
#elif PY_VERSION_HEX < 0x030C0000
    if (!give_tag(type)) {
        return false;
    }
    held_.push_back(Ref::retain(reinterpret_cast<PyObject*>(type)));
    type_tags_.push_back({&type->tp_version_tag, type->tp_version_tag});
    return true;
#else
    check(PyType_Watch(watch().type_watcher, reinterpret_cast<PyObject*>(type)));
    if (PyUnstable_Type_AssignVersionTag(type) == 0) {
        return false;
    }
    held_.push_back(Ref::retain(reinterpret_cast<PyObject*>(type)));
    seen_.push_back({type, start_watching(type)});
    quiet_ = 0;
    return true;
#endif
}

void Proof::clear() {
    held_.clear();
#if LM_STABLE_ABI
#elif PY_VERSION_HEX < 0x030C0000
    dict_tags_.clear();
    type_tags_.clear();
#else
    seen_.clear();
    quiet_ = 0;
#endif
}

// ---- change detection: instance attributes -----------------------------------------------

namespace {

// Whether add_attributes() makes attribute stores visible here; found by
// init_interpreter_support() on a probe instance.
struct AttributesWatchable {
    bool yes = false;
};
bool& attributes_watchable() { return process_state<AttributesWatchable>().yes; }

// Sets obj.__dict__ to its own dict through the class's __dict__
// descriptor, as `obj.__dict__ = obj.__dict__` does without running a
// __setattr__ of the class: on 3.13 that moves the attributes out of the
// instance's inline values into the dict. False when the class has no plain
// __dict__ descriptor.
bool keep_attributes_in_dict(PyObject* obj, PyObject* dict) {
#if LM_STABLE_ABI
    (void)obj;
    (void)dict;
    return false;  // nothing is watched
#elif PY_VERSION_HEX >= 0x030D0000
    PyObject* descriptor = type_lookup(Py_TYPE(obj), LM_TEXT("__dict__"));
    if (descriptor == nullptr || Py_TYPE(descriptor) != &PyGetSetDescr_Type) {
        return false;
    }
    const Ref held = Ref::retain(descriptor);
    check(type_descr_set(Py_TYPE(descriptor))(descriptor, obj, dict));
#else
    (void)obj;
    (void)dict;
#endif
    return true;
}

#if LM_DIRECT_ROAD

// Where 3.11, 3.12 and 3.13 keep a managed dict: the third word before the
// object.
constexpr Py_ssize_t kManagedDictOffset = -3 * static_cast<Py_ssize_t>(sizeof(PyObject*));

std::uintptr_t managed_word(PyObject* obj) {
    return *reinterpret_cast<const std::uintptr_t*>(reinterpret_cast<const char*>(obj) +
                                                    kManagedDictOffset);
}

// Whether that word is the dict on this interpreter: checked on instances
// of a class statement's class, one whose attributes are kept as values
// until its dict is asked for, one whose __dict__ was assigned.
bool managed_dict_in_place() {
    Ref args = Ref::steal(Py_BuildValue("(s()N)", "probe", PyDict_New()));
    Ref probe_class = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyType_Type),
                                               args.get(), nullptr));
    if ((reinterpret_cast<PyTypeObject*>(probe_class.get())->tp_flags & Py_TPFLAGS_MANAGED_DICT) == 0) {
        return false;
    }
    Ref kept = Ref::steal(PyObject_CallNoArgs(probe_class.get()));
    check(PyObject_SetAttrString(kept.get(), "a", Py_None));
    const std::uintptr_t before = managed_word(kept.get());
    if (before != 0 && (before & 1) == 0) {
        return false;  // a dict before any was made: not the word this reads
    }
    Ref dict = Ref::steal(PyObject_GenericGetDict(kept.get(), nullptr));
    if (managed_word(kept.get()) != reinterpret_cast<std::uintptr_t>(dict.get())) {
        return false;
    }
    Ref assigned = Ref::steal(PyObject_CallNoArgs(probe_class.get()));
    Ref given = Ref::steal(PyDict_New());
    check(PyObject_SetAttrString(assigned.get(), "__dict__", given.get()));
    return managed_word(assigned.get()) == reinterpret_cast<std::uintptr_t>(given.get());
}

// A store through an instance's attributes, before and after its dict was
// first read, is seen as a change of that dict.
bool attribute_stores_seen() {
    Ref args = Ref::steal(Py_BuildValue("(s()N)", "probe", PyDict_New()));
    Ref probe_class = Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(&PyType_Type),
                                               args.get(), nullptr));
    Ref probe = Ref::steal(PyObject_CallNoArgs(probe_class.get()));
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref two = Ref::steal(PyLong_FromLong(2));
    check(PyObject_SetAttrString(probe.get(), "a", one.get()));
    Ref dict = Ref::steal(PyObject_GenericGetDict(probe.get(), nullptr));
    attributes_watchable() = true;
    Proof modified;
    modified.add_attributes(probe.get(), dict.get());
    check(PyObject_SetAttrString(probe.get(), "a", two.get()));
    const bool modified_seen = !modified.still();
    Proof added;
    added.add_attributes(probe.get(), dict.get());
    check(PyObject_SetAttrString(probe.get(), "b", one.get()));
    const bool added_seen = !added.still();
    attributes_watchable() = false;
    return modified_seen && added_seen;
}
#endif

}  // namespace

void Proof::add_attributes(PyObject* obj, PyObject* dict) {
    if (attributes_watchable() && keep_attributes_in_dict(obj, dict)) {
        add(dict);
        return;
    }
    held_.push_back(Ref::retain(dict));
#if LM_STABLE_ABI
#elif PY_VERSION_HEX < 0x030C0000
    dict_tags_.push_back({&kNeverStill, 0});
#else
    seen_.push_back({nullptr, 0});  // never watched: never unchanged
    quiet_ = 0;
#endif
}

// ---- classes -------------------------------------------------------------------------

Ref type_dict(PyTypeObject* type) {
#if LM_STABLE_ABI
    // A read-only mapping over the namespace (namespace_item reads it).
    Ref found;
    optional_attr(reinterpret_cast<PyObject*>(type), LM_TEXT("__dict__"), found);
    return found;
#elif PY_VERSION_HEX < 0x030C0000
    return Ref::maybe(Py_XNewRef(type->tp_dict));
#else
    // Static built-in classes keep their namespace per interpreter, out of
    // tp_dict; this is the way to reach it.
    return Ref::maybe(PyType_GetDict(type));
#endif
}

// ---- exceptions -------------------------------------------------------------------------

Ref take_raised_exception() {
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) {
        return Ref{};
    }
    PyErr_NormalizeException(&type, &value, &tb);
    Ref owned_type = Ref::maybe(type), exception = Ref::maybe(value), traceback = Ref::maybe(tb);
    if (exception && traceback) {
        check(PyException_SetTraceback(exception.get(), traceback.get()));
    }
    return exception;
#else
    return Ref::maybe(PyErr_GetRaisedException());
#endif
}

void set_raised_exception(Ref exception) {
#if PY_VERSION_HEX < 0x030C0000
    if (!exception) {
        PyErr_Clear();
        return;
    }
    PyObject* value = exception.release();
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#else
    PyErr_SetRaisedException(exception.release());
#endif
}

// ---- text ------------------------------------------------------------------------------

bool text_ready(PyObject* text) {
#if PY_VERSION_HEX < 0x030C0000
    return PyUnicode_READY(text) == 0;
#else
    (void)text;
    return true;
#endif
}

// ---- instrumentation ---------------------------------------------------------------------

#if LM_DIRECT_ROAD && PY_VERSION_HEX >= 0x030C0000
namespace {

// sys.monitoring.get_tool and the six tool ids, taken once. get_tool is a
// built-in function of one argument: its C function is called straight, as
// the call through the function object would call it, without the call's
// own bookkeeping around a lookup of a few instructions.
struct Monitoring {
    Ref get_tool;
    PyCFunction direct = nullptr;
    PyObject* direct_self = nullptr;  // held by get_tool
    Ref ids[6];
    bool ready = false;
    // The interpreter's own tool names, read in place (below); null when
    // the probe did not find them, and get_tool answers.
    PyObject* const* names = nullptr;
};

Monitoring& monitoring() {
    return process_state<Monitoring>();
}

void take_monitoring() {
    Monitoring& m = monitoring();
    if (m.ready) {
        return;
    }
    Ref sys = Ref::steal(PyImport_GetModule(LM_TEXT("sys")));
    Ref mon = getattr(sys.get(), LM_TEXT("monitoring"));
    m.get_tool = getattr(mon.get(), LM_TEXT("get_tool"));
    if (PyCFunction_CheckExact(m.get_tool.get()) && PyCFunction_GET_FLAGS(m.get_tool.get()) == METH_O) {
        m.direct = PyCFunction_GET_FUNCTION(m.get_tool.get());
        m.direct_self = PyCFunction_GET_SELF(m.get_tool.get());
    }
    for (long i = 0; i < 6; ++i) {
        m.ids[i] = Ref::steal(PyLong_FromLong(i));
    }
    m.ready = true;
}

bool monitoring_tool_in_use() {
    Monitoring& m = monitoring();
    if (PyObject* const* names = m.names) {
        return (names[0] != nullptr) | (names[1] != nullptr) | (names[2] != nullptr) |
               (names[3] != nullptr) | (names[4] != nullptr) | (names[5] != nullptr);
    }
    for (const Ref& id : m.ids) {
        PyObject* args[1] = {id.get()};
        const Ref tool = Ref::steal(m.direct != nullptr
                                        ? m.direct(m.direct_self, id.get())
                                        : PyObject_Vectorcall(m.get_tool.get(), args, 1, nullptr));
        if (tool.get() != Py_None) {
            return true;
        }
    }
    return false;
}

}  // namespace
#endif

// ---- instrumentation: the tool names, read in place --------------------------------------
//
// get_tool(id) answers the name that the interpreter keeps for each tool
// id in its own state (the array monitoring_tool_names of
// PyInterpreterState, whose layout is not public), or None where that slot
// is empty. Reading the six slots in place answers the same, without six
// calls on every record; a registration or a release is seen at the next
// record, as get_tool would see it.
//
// Where the array lies is found once, by a probe: a free tool id is
// registered under a name made for the probe; that name must then be at
// exactly one place in the interpreter state, in the slot of its id, the
// other five slots must hold what get_tool answers for them, and the slot
// must be empty again once the id is freed. Anything else, or no free id
// to probe with, leaves get_tool to answer every record.
//
// The interpreter state is read only as far as its first thread state,
// which it holds in itself since 3.12 (the oldest of its threads, as long as
// it lives): that much is one object, all of it readable. The probe runs
// only where that is known: in the main interpreter, on the thread it began
// with, still its oldest (the main thread, where the module is imported
// first); elsewhere get_tool answers.

#if LM_DIRECT_ROAD && PY_VERSION_HEX >= 0x030C0000
namespace {

// Far more than the interpreter state takes on 3.12 and 3.13.
constexpr std::uintptr_t kMaxInterpreterState = std::uintptr_t{8} << 20;

// The words of the interpreter state before its first thread state; false
// when that thread state is not inside it.
bool interpreter_words(PyInterpreterState* interp, PyObject* const*& begin, std::size_t& count) {
    PyThreadState* oldest = nullptr;
    for (PyThreadState* t = PyInterpreterState_ThreadHead(interp); t != nullptr; t = PyThreadState_Next(t)) {
        oldest = t;
    }
    if (interp != PyInterpreterState_Main() || oldest == nullptr || oldest != PyThreadState_Get()) {
        return false;
    }
    const auto from = reinterpret_cast<std::uintptr_t>(interp);
    const auto to = reinterpret_cast<std::uintptr_t>(oldest);
    if (to <= from || to - from > kMaxInterpreterState ||
        from % alignof(PyObject*) != 0) {
        return false;
    }
    begin = reinterpret_cast<PyObject* const*>(interp);
    count = (to - from) / sizeof(PyObject*);
    return true;
}

// get_tool(id), borrowed from the interpreter (which keeps the name while
// the id is in use); null for None.
PyObject* tool_name(long id) {
    Monitoring& m = monitoring();
    PyObject* args[1] = {m.ids[id].get()};
    const Ref name = Ref::steal(PyObject_Vectorcall(m.get_tool.get(), args, 1, nullptr));
    return name.get() == Py_None ? nullptr : name.get();
}

// Registers tool `id` under a new name, runs probe(name), and frees the id.
template <class Probe>
bool with_tool_registered(PyObject* mon, long id, Probe&& probe) {
    Ref name = text("loggerModule probe");
    call(getattr(mon, LM_TEXT("use_tool_id")).get(), {monitoring().ids[id].get(), name.get()});
    bool found = false;
    try_finally([&] { found = probe(name.get()); },
                [&] { call(getattr(mon, LM_TEXT("free_tool_id")).get(), {monitoring().ids[id].get()}); });
    return found;
}

PyObject* const* probe_tool_names(PyObject* mon) {
    PyObject* const* words = nullptr;
    std::size_t count = 0;
    if (!interpreter_words(PyInterpreterState_Get(), words, count)) {
        return nullptr;
    }
    long free_id = -1;
    for (long id = 0; id < 6 && free_id < 0; ++id) {
        if (tool_name(id) == nullptr) {
            free_id = id;
        }
    }
    if (free_id < 0) {
        return nullptr;
    }
    PyObject* const* names = nullptr;
    const bool registered_seen = with_tool_registered(mon, free_id, [&](PyObject* name) {
        std::size_t hits = 0, at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (words[i] == name) {
                ++hits;
                at = i;
            }
        }
        if (hits != 1 || at < static_cast<std::size_t>(free_id) || at - free_id + 6 > count) {
            return false;
        }
        names = words + (at - free_id);
        for (long id = 0; id < 6; ++id) {
            if (names[id] != tool_name(id)) {
                return false;
            }
        }
        return true;
    });
    return registered_seen && names[free_id] == nullptr ? names : nullptr;
}

// A probe that fails to run (sys.monitoring not as 3.12 made it) finds
// nothing either.
void find_tool_names() {
    Monitoring& m = monitoring();
    except_exception([&] {
        Ref sys = Ref::steal(PyImport_GetModule(LM_TEXT("sys")));
        Ref mon = getattr(sys.get(), LM_TEXT("monitoring"));
        m.names = probe_tool_names(mon.get());
    });
}

}  // namespace
#endif

// Finds whether the private layouts below are as this build knows them.
void probe_private_layouts();

void init_interpreter_support() {
#if LM_DIRECT_ROAD
#if PY_VERSION_HEX >= 0x030C0000
    start_watchers();
    take_monitoring();
    find_tool_names();
#endif
    attributes_watchable() = attribute_stores_seen();
    detail::g_managed_dict_offset = managed_dict_in_place() ? kManagedDictOffset : 0;
#endif
    probe_private_layouts();
}

#if LM_DIRECT_ROAD
bool instrumented(PyThreadState* thread) {
    if (thread->c_tracefunc != nullptr || thread->c_profilefunc != nullptr) {
        return true;
    }
#if PY_VERSION_HEX >= 0x030C0000
    return monitoring_tool_in_use();
#else
    return false;
#endif
}

#if PY_VERSION_HEX >= 0x030D0000

std::int64_t system_clock_ns() {
    PyTime_t now = 0;
    if (PyTime_Time(&now) < 0) {
        raise_current();
    }
    return now;
}

double clock_seconds(std::int64_t ns) { return PyTime_AsSecondsDouble(ns); }

#else

// 3.11 and 3.12 export the same clock and conversion under their private
// names; the first reads a clock that the interpreter checked at start-up.
std::int64_t system_clock_ns() { return _PyTime_GetSystemClock(); }

double clock_seconds(std::int64_t ns) { return _PyTime_AsSecondsDouble(ns); }

#endif
#endif  // LM_DIRECT_ROAD

// ---- text: one-byte strs and code points ------------------------------------------------

#if LM_STABLE_ABI
bool one_byte_text(PyObject* text, OneByteText& out) {
    // An ASCII str's UTF-8 form is its own characters.
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    const Py_ssize_t length = PyUnicode_GetLength(text);
    if (utf8 == nullptr || length < 0) {
        PyErr_Clear();  // a lone surrogate has no UTF-8 form: not one-byte text here
        return false;
    }
    if (size != length) {
        return false;
    }
    out = {reinterpret_cast<const Py_UCS1*>(utf8), length, true};
    return true;
}
#endif

Ref text_from_code_points(const char32_t* data, Py_ssize_t length) {
#if LM_STABLE_ABI
    // UTF-32 in the machine's order; surrogatepass keeps lone surrogates.
    int order = std::endian::native == std::endian::little ? -1 : 1;
    return Ref::steal(PyUnicode_DecodeUTF32(reinterpret_cast<const char*>(data),
                                            length * static_cast<Py_ssize_t>(sizeof(char32_t)),
                                            "surrogatepass", &order));
#else
    return Ref::steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, data, length));
#endif
}

// ---- classes: slots read through Python -------------------------------------------------

Ref type_mro(PyTypeObject* type) {
#if LM_STABLE_ABI
    Ref mro;
    optional_attr(reinterpret_cast<PyObject*>(type), LM_TEXT("__mro__"), mro);
    return mro && PyTuple_Check(mro.get()) ? mro : Ref{};
#else
    return Ref::maybe(Py_XNewRef(type->tp_mro));
#endif
}

#if LM_STABLE_ABI
// A class statement's class keeps its bare name as tp_name; a C type's
// tp_name is "module.name" (a static type's __module__ is taken from it,
// a spec's type is made with it), with no module for the builtins. Python
// code cannot make an immutable class, and the C types of the standard
// library that are heap types are immutable: a mutable heap type is taken
// for a class statement's, which a C extension's mutable type would be
// named like.
TypeName::TypeName(PyTypeObject* type) {
    PyObject* as_object = reinterpret_cast<PyObject*>(type);
    Ref name = Ref::steal(PyType_GetName(type));
    const unsigned long flags = PyType_GetFlags(type);
    if ((flags & Py_TPFLAGS_HEAPTYPE) != 0 && (flags & Py_TPFLAGS_IMMUTABLETYPE) == 0) {
        text_ = std::move(name);
    } else {
        Ref module = getattr(as_object, LM_TEXT("__module__"));
        text_ = PyUnicode_Check(module.get()) && !compare(module.get(), LM_TEXT("builtins"), Py_EQ)
                    ? Ref::steal(PyUnicode_FromFormat("%U.%U", module.get(), name.get()))
                    : std::move(name);
    }
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text_.get(), nullptr)) {
        name_ = utf8;
    } else {
        raise_current();
    }
}

bool has_instance_dict(PyTypeObject* type) {
    Ref offset = getattr(reinterpret_cast<PyObject*>(type), LM_TEXT("__dictoffset__"));
    const Py_ssize_t value = PyLong_AsSsize_t(offset.get());
    if (value == -1 && PyErr_Occurred()) {
        raise_current();
    }
    return value != 0;
}

PyObject* namespace_item(PyObject* ns, PyObject* name) {
    // A class's mappingproxy (type_dict); asked first, so that a miss
    // raises no KeyError.
    const int has = PyDict_Check(ns) ? PyDict_Contains(ns, name) : PySequence_Contains(ns, name);
    if (has <= 0) {
        return nullptr;
    }
    // The namespace holds the value: it stays alive with it.
    const Ref value = Ref::steal(PyObject_GetItem(ns, name));
    return value.get();
}
#endif

// ---- functions, methods and cells ------------------------------------------------------

#if LM_STABLE_ABI
namespace {

// types.MethodType, types.FunctionType and types.CellType, taken once.
struct BuiltinTypes {
    Ref method, function, cell;
};

const BuiltinTypes& builtin_types() {
    BuiltinTypes& t = process_state<BuiltinTypes>();
    if (!t.cell) {
        Ref types = Ref::steal(PyImport_ImportModule("types"));
        Ref method = getattr(types.get(), LM_TEXT("MethodType"));
        Ref function = getattr(types.get(), LM_TEXT("FunctionType"));
        Ref cell = getattr(types.get(), LM_TEXT("CellType"));
        t = {std::move(method), std::move(function), std::move(cell)};
    }
    return t;
}

}  // namespace
#endif

PyObject* new_bound_method(PyObject* function, PyObject* self) {
#if LM_STABLE_ABI
    return entry([&]() -> PyObject* {
        PyObject* args[2] = {function, self};
        return PyObject_Vectorcall(builtin_types().method.get(), args, 2, nullptr);
    });
#else
    return PyMethod_New(function, self);
#endif
}

bool is_python_function(PyObject* obj) {
#if LM_STABLE_ABI
    return Py_TYPE(obj) == reinterpret_cast<PyTypeObject*>(builtin_types().function.get());
#else
    return PyFunction_Check(obj);
#endif
}

Ref new_cell() {
#if LM_STABLE_ABI
    return Ref::steal(PyObject_CallNoArgs(builtin_types().cell.get()));
#else
    return Ref::steal(PyCell_New(nullptr));
#endif
}

PyObject* cell_contents(PyObject* cell) {
#if LM_STABLE_ABI
    Ref value;
    if (PyObject* found = PyObject_GetAttr(cell, LM_TEXT("cell_contents"))) {
        value = Ref::steal(found);
    } else if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();  // an empty cell
    } else {
        raise_current();
    }
    return value.get();  // the cell holds it
#else
    return PyCell_GET(cell);
#endif
}

Ref vectorcall_dict(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* keywords) {
#if LM_STABLE_ABI
    if (keywords == nullptr || PyDict_Size(keywords) == 0) {
        return Ref::steal(PyObject_Vectorcall(callable, args, nargsf, nullptr));
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref positional = Ref::steal(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        PyTuple_SET_ITEM(positional.get(), i, Py_NewRef(args[i]));
    }
    return Ref::steal(PyObject_Call(callable, positional.get(), keywords));
#else
    return Ref::steal(PyObject_VectorcallDict(callable, args, nargsf, keywords));
#endif
}

// ---- datetime --------------------------------------------------------------------------

bool take_datetime_api() {
#if LM_STABLE_ABI
    return true;  // no C API: datetimes are read through Python
#else
    PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
#endif
}

PyObject* datetime_class() {
#if LM_STABLE_ABI
    return nullptr;
#else
    return PyDateTimeAPI != nullptr ? reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType) : nullptr;
#endif
}

bool naive_datetime_fields(PyObject* obj, DateTimeFields& out) {
#if LM_STABLE_ABI
    (void)obj;
    (void)out;
    return false;
#else
    if (!PyDateTime_CheckExact(obj) || PyDateTime_DATE_GET_TZINFO(obj) != Py_None) {
        return false;
    }
    out = {PyDateTime_GET_YEAR(obj),        PyDateTime_GET_MONTH(obj),
           PyDateTime_GET_DAY(obj),         PyDateTime_DATE_GET_HOUR(obj),
           PyDateTime_DATE_GET_MINUTE(obj), PyDateTime_DATE_GET_SECOND(obj),
           PyDateTime_DATE_GET_MICROSECOND(obj)};
    return true;
#endif
}


// ---- locks and io buffers, read in place -----------------------------------------------
//
// The structs below are those of Modules/_threadmodule.c (lockobject,
// rlockobject) and Modules/_io (textio, buffered) in CPython 3.11 to 3.13,
// field for field. Only the fields read here are named as they are there;
// the rest only keep the offsets. The start-up check (layouts_as_expected)
// compares each class's instance size, the offsets its members and weak
// references declare, and what its own methods leave in the fields; any
// difference turns everything here off.

#if LM_STABLE_ABI

bool take_lock_at_once(PyObject*) noexcept { return false; }
bool release_lock_at_once(PyObject*) noexcept { return false; }
bool text_stream_idle(PyObject*, PyObject*, bool) noexcept { return false; }
bool text_stream_layers(PyObject*, TextLayers&, bool) noexcept { return false; }
bool file_descriptor_in_place(PyObject*, int&) noexcept { return false; }
void probe_private_layouts() {}

#else

namespace {

#if PY_VERSION_HEX >= 0x030D0000
using ThreadIdent = unsigned long long;  // PyThread_ident_t
#else
using ThreadIdent = unsigned long;
#endif

struct LockLayout {
    PyObject_HEAD
    PyThread_type_lock lock_lock;
    PyObject* in_weakreflist;
    char locked;
};

struct RLockLayout {
    PyObject_HEAD
    PyThread_type_lock rlock_lock;
    ThreadIdent rlock_owner;
    unsigned long rlock_count;
    PyObject* in_weakreflist;
};

struct TextLayout {
    PyObject_HEAD
    int ok;
    int detached;
    Py_ssize_t chunk_size;
    PyObject* buffer;
    PyObject *encoding, *encoder, *decoder, *readnl, *errors;
    const char* writenl;
    char line_buffering, write_through, readuniversal, readtranslate, writetranslate;
    char seekable, has_read1, telling, finalizing;
    void* encodefunc;
    char encoding_start_of_stream;
    PyObject* decoded_chars;
    Py_ssize_t decoded_chars_used;
    PyObject* pending_bytes;
    Py_ssize_t pending_bytes_count;
    PyObject* snapshot;
    double b2cratio;
    PyObject* raw;
    PyObject* weakreflist;
    PyObject* dict;
#if PY_VERSION_HEX >= 0x030C0000
    void* state;
#endif
};

struct BufferedLayout {
    PyObject_HEAD
    PyObject* raw;
    int ok, detached, readable, writable;
    char finalizing;
    int fast_closed_checks;
    std::int64_t abs_pos;  // Py_off_t: off_t, or long long on Windows
    char* buffer;
    std::int64_t pos, raw_pos, read_end, write_pos, write_end;
    PyThread_type_lock lock;
    volatile ThreadIdent owner;
    Py_ssize_t buffer_size, buffer_mask;
    PyObject* dict;
    PyObject* weakreflist;
};

// FileIO. Its flags are bit-fields, declared as the interpreter declares
// them so that `finalizing` lies where this compiler puts it after them
// (the members' offsets are checked).
struct FileLayout {
    PyObject_HEAD
    int fd;
    unsigned int created : 1;
    unsigned int readable : 1;
    unsigned int writable : 1;
    unsigned int appending : 1;
    signed int seekable : 2;
    unsigned int closefd : 1;
    char finalizing;
    unsigned int blksize;
    PyObject* weakreflist;
    PyObject* dict;
};

// The classes whose layout was found as expected; null when it was not.
// `file_fields`: FileIO's own fields too, not only its instance dict.
// `semaphores`: the interpreter's locks were found to be POSIX semaphores.
struct PrivateLayouts {
    Ref lock, rlock, text, buffered, file, file_fields;
    bool semaphores = false;
};
PrivateLayouts& private_layouts() { return process_state<PrivateLayouts>(); }

// PyThread_acquire_lock(lock, NOWAIT_LOCK). Where the interpreter's locks
// are POSIX semaphores (sys.thread_info.lock), that call is sem_trywait,
// tried again when a signal interrupts it, after working out a deadline
// that a try without waiting never reads: the try is made here directly.
bool try_os_lock(PyThread_type_lock lock, const PrivateLayouts& known) noexcept {
#if LM_SEMAPHORE_LOCKS
    if (known.semaphores) {
        auto* semaphore = reinterpret_cast<sem_t*>(lock);
        int status = 0;
        while ((status = sem_trywait(semaphore)) != 0 && errno == EINTR) {
        }
        return status == 0;
    }
#else
    (void)known;
#endif
    return PyThread_acquire_lock(lock, NOWAIT_LOCK) == PY_LOCK_ACQUIRED;
}

// Whether the interpreter says its locks are POSIX semaphores, and a fresh
// lock taken and released by it and by a semaphore's own calls shows it.
bool semaphore_locks() {
#if LM_SEMAPHORE_LOCKS
    PyObject* info = PySys_GetObject("thread_info");  // borrowed
    if (info == nullptr) {
        return false;
    }
    Ref name = getattr(info, LM_TEXT("name"));
    Ref kind = getattr(info, LM_TEXT("lock"));
    if (!PyUnicode_Check(name.get()) || !PyUnicode_Check(kind.get()) ||
        PyUnicode_CompareWithASCIIString(name.get(), "pthread") != 0 ||
        PyUnicode_CompareWithASCIIString(kind.get(), "semaphore") != 0) {
        return false;
    }
    PyThread_type_lock lock = PyThread_allocate_lock();
    if (lock == nullptr) {
        return false;
    }
    // Taken by the semaphore's try, the lock refuses the interpreter's; let
    // go by the interpreter, it is free for the try again, and once taken
    // by the interpreter, refuses it.
    auto* semaphore = reinterpret_cast<sem_t*>(lock);
    bool seen = sem_trywait(semaphore) == 0 && PyThread_acquire_lock(lock, NOWAIT_LOCK) == PY_LOCK_FAILURE;
    if (seen) {
        PyThread_release_lock(lock);
        seen = sem_trywait(semaphore) == 0;
        if (seen) {
            PyThread_release_lock(lock);
            seen = PyThread_acquire_lock(lock, NOWAIT_LOCK) == PY_LOCK_ACQUIRED && sem_trywait(semaphore) != 0;
            if (seen) {
                PyThread_release_lock(lock);
            }
        }
    }
    PyThread_free_lock(lock);
    return seen;
#else
    return false;
#endif
}

ThreadIdent this_thread() noexcept { return static_cast<ThreadIdent>(PyThread_get_thread_ident()); }

template <class Layout>
Layout* layout_of(PyObject* obj, const Ref& type) noexcept {
    if (!type || Py_TYPE(obj) != reinterpret_cast<PyTypeObject*>(type.get())) {
        return nullptr;
    }
    return reinterpret_cast<Layout*>(obj);
}

// The offset a class's member descriptor `name` reads at; -1 for none.
Py_ssize_t member_offset(PyTypeObject* type, const char* name) {
    Ref ns = type_dict(type);
    PyObject* descriptor = ns ? PyDict_GetItemString(ns.get(), name) : nullptr;
    if (descriptor == nullptr || Py_TYPE(descriptor) != &PyMemberDescr_Type) {
        return -1;
    }
    return reinterpret_cast<PyMemberDescrObject*>(descriptor)->d_member->offset;
}

template <class Layout>
bool sized_as(PyObject* type, std::size_t weaklist) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    return PyType_Check(type) && t->tp_basicsize == static_cast<Py_ssize_t>(sizeof(Layout)) &&
           t->tp_weaklistoffset == static_cast<Py_ssize_t>(weaklist);
}

bool truly(const Ref& answer) { return answer.get() == Py_True; }

// Whether every instance of the class `type` is true in a test of truth,
// for good: the class defines neither __bool__ nor __len__ (the slots
// PyObject_IsTrue asks) and cannot be changed.
bool always_true(PyObject* type) {
    auto* t = reinterpret_cast<PyTypeObject*>(type);
    return (t->tp_flags & Py_TPFLAGS_IMMUTABLETYPE) != 0 &&
           (t->tp_as_number == nullptr || t->tp_as_number->nb_bool == nullptr) &&
           (t->tp_as_mapping == nullptr || t->tp_as_mapping->mp_length == nullptr) &&
           (t->tp_as_sequence == nullptr || t->tp_as_sequence->sq_length == nullptr);
}

// A fresh lock and RLock, taken and released by their methods and here:
// each sees what the other did.
bool locks_as_expected(PrivateLayouts& found) {
    Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
    Ref lock_type = getattr(thread.get(), LM_TEXT("LockType"));
    Ref rlock_type = getattr(thread.get(), LM_TEXT("RLock"));
    if (!sized_as<LockLayout>(lock_type.get(), offsetof(LockLayout, in_weakreflist)) ||
        !sized_as<RLockLayout>(rlock_type.get(), offsetof(RLockLayout, in_weakreflist)) ||
        !always_true(lock_type.get()) || !always_true(rlock_type.get())) {
        return false;
    }
    Ref no = Ref::retain(Py_False);
    Ref lock = call(getattr(thread.get(), LM_TEXT("allocate_lock")).get());
    auto* l = reinterpret_cast<LockLayout*>(lock.get());
    if (Py_TYPE(lock.get()) != reinterpret_cast<PyTypeObject*>(lock_type.get()) || l->lock_lock == nullptr ||
        l->locked != 0) {
        return false;
    }
    call_method(lock.get(), LM_TEXT("acquire"));
    const bool method_seen = l->locked == 1;
    call_method(lock.get(), LM_TEXT("release"));
    if (!method_seen || l->locked != 0) {
        return false;
    }
    found.lock = lock_type;
    if (!take_lock_at_once(lock.get()) || !truly(call_method(lock.get(), LM_TEXT("locked"))) ||
        truly(call_method(lock.get(), LM_TEXT("acquire"), {no.get()}))) {
        return false;  // the lock must hold
    }
    call_method(lock.get(), LM_TEXT("release"));
    if (truly(call_method(lock.get(), LM_TEXT("locked"))) || !take_lock_at_once(lock.get()) ||
        !release_lock_at_once(lock.get()) ||
        !truly(call_method(lock.get(), LM_TEXT("acquire"), {no.get()}))) {
        return false;
    }
    call_method(lock.get(), LM_TEXT("release"));

    Ref rlock = call(rlock_type.get());
    auto* r = reinterpret_cast<RLockLayout*>(rlock.get());
    if (r->rlock_lock == nullptr || r->rlock_owner != 0 || r->rlock_count != 0) {
        return false;
    }
    call_method(rlock.get(), LM_TEXT("acquire"));
    call_method(rlock.get(), LM_TEXT("acquire"));
    const bool counted = r->rlock_owner == this_thread() && r->rlock_count == 2;
    call_method(rlock.get(), LM_TEXT("release"));
    call_method(rlock.get(), LM_TEXT("release"));
    if (!counted || r->rlock_owner != 0 || r->rlock_count != 0) {
        return false;
    }
    found.rlock = rlock_type;
    if (!take_lock_at_once(rlock.get()) || !take_lock_at_once(rlock.get()) ||
        !truly(call_method(rlock.get(), LM_TEXT("_is_owned")))) {
        return false;
    }
    call_method(rlock.get(), LM_TEXT("release"));
    if (!release_lock_at_once(rlock.get()) || truly(call_method(rlock.get(), LM_TEXT("_is_owned"))) ||
        release_lock_at_once(rlock.get())) {
        return false;  // released by the method and here: free again
    }
    // Free for another thread's kind of taking: the lock below it was let go.
    if (!truly(call_method(rlock.get(), LM_TEXT("acquire"), {no.get()}))) {
        return false;
    }
    call_method(rlock.get(), LM_TEXT("release"));
    return true;
}

// A text layer over a buffered writer over a BytesIO, written through each
// layer and flushed: idle exactly when nothing is held.
bool streams_as_expected(PrivateLayouts& found) {
    Ref io = Ref::steal(PyImport_ImportModule("_io"));
    Ref text_type = getattr(io.get(), LM_TEXT("TextIOWrapper"));
    Ref buffered_type = getattr(io.get(), LM_TEXT("BufferedWriter"));
    if (!sized_as<TextLayout>(text_type.get(), offsetof(TextLayout, weakreflist)) ||
        !sized_as<BufferedLayout>(buffered_type.get(), offsetof(BufferedLayout, weakreflist))) {
        return false;
    }
    auto* tt = reinterpret_cast<PyTypeObject*>(text_type.get());
    auto* bt = reinterpret_cast<PyTypeObject*>(buffered_type.get());
    auto at = [](std::size_t offset) { return static_cast<Py_ssize_t>(offset); };
    if (member_offset(tt, "buffer") != at(offsetof(TextLayout, buffer)) ||
        member_offset(tt, "encoding") != at(offsetof(TextLayout, encoding)) ||
        member_offset(tt, "line_buffering") != at(offsetof(TextLayout, line_buffering)) ||
        member_offset(tt, "_finalizing") != at(offsetof(TextLayout, finalizing)) ||
        member_offset(bt, "raw") != at(offsetof(BufferedLayout, raw)) ||
        member_offset(bt, "_finalizing") != at(offsetof(BufferedLayout, finalizing))) {
        return false;
    }
    Ref raw = call(getattr(io.get(), LM_TEXT("BytesIO")).get());
    Ref buffer = call(buffered_type.get(), {raw.get()});
    Ref text = call(text_type.get(), {buffer.get()}, {Kw{LM_TEXT("encoding"), LM_TEXT("utf-8")}});
    found.text = text_type;
    found.buffered = buffered_type;
    found.file = getattr(io.get(), LM_TEXT("FileIO"));
    // Its instance dict is read in place (dict_at_fixed_offset).
    if (!PyType_Check(found.file.get()) ||
        reinterpret_cast<PyTypeObject*>(found.file.get())->tp_dictoffset <= 0) {
        return false;
    }
    (void)LM_TEXT("__IOBase_closed");  // interned now: text_stream_idle never raises
    (void)LM_TEXT("flush");
    const auto* t = reinterpret_cast<TextLayout*>(text.get());
    const auto* b = reinterpret_cast<BufferedLayout*>(buffer.get());
    // The layers read in place are those the attributes answer.
    TextLayers layers;
    Ref errors = getattr(text.get(), LM_TEXT("errors"));
    Ref encoding = getattr(text.get(), LM_TEXT("encoding"));
    if (!text_stream_layers(text.get(), layers) || layers.buffer != buffer.get() ||
        layers.raw != raw.get() || layers.errors != errors.get() || layers.encoding != encoding.get()) {
        return false;
    }
    if (!text_stream_idle(text.get(), buffer.get())) {
        return false;
    }
    call_method(text.get(), LM_TEXT("write"), {LM_TEXT("x")});
    if (text_stream_idle(text.get(), buffer.get()) || t->pending_bytes_count != 1) {
        return false;
    }
    call_method(text.get(), LM_TEXT("flush"));
    if (!text_stream_idle(text.get(), buffer.get()) || t->pending_bytes_count != 0) {
        return false;
    }
    Ref data = Ref::steal(PyBytes_FromString("y"));
    call_method(buffer.get(), LM_TEXT("write"), {data.get()});
    if (text_stream_idle(text.get(), buffer.get()) || b->write_pos != 0 || b->write_end != 1) {
        return false;
    }
    call_method(buffer.get(), LM_TEXT("flush"));
    Ref written = call_method(raw.get(), LM_TEXT("getvalue"));
    if (!PyBytes_Check(written.get())) {
        return false;
    }
    const std::string_view bytes(PyBytes_AS_STRING(written.get()),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(written.get())));
    return text_stream_idle(text.get(), buffer.get()) && bytes == "xy";
}

// FileIO's size, the offsets its members and weak references declare, its
// instance dict's, and a file made without opening one: its descriptor -1,
// closed. The descriptor of an open file is compared with what its
// fileno() answers where a file is first proved (descriptor_write.cpp).
bool file_as_expected(PrivateLayouts& found) {
    Ref io = Ref::steal(PyImport_ImportModule("_io"));
    Ref file_type = getattr(io.get(), LM_TEXT("FileIO"));
    if (!sized_as<FileLayout>(file_type.get(), offsetof(FileLayout, weakreflist))) {
        return false;
    }
    auto* ft = reinterpret_cast<PyTypeObject*>(file_type.get());
    auto at = [](std::size_t offset) { return static_cast<Py_ssize_t>(offset); };
    if (ft->tp_dictoffset != at(offsetof(FileLayout, dict)) ||
        member_offset(ft, "_blksize") != at(offsetof(FileLayout, blksize)) ||
        member_offset(ft, "_finalizing") != at(offsetof(FileLayout, finalizing))) {
        return false;
    }
    Ref make = getattr(file_type.get(), LM_TEXT("__new__"));
    Ref unopened = call(make.get(), {file_type.get()});
    if (Py_TYPE(unopened.get()) != ft) {
        return false;
    }
    Ref closed = getattr(unopened.get(), LM_TEXT("closed"));
    found.file_fields = file_type;
    int fd = 0;
    return closed.get() == Py_True && file_descriptor_in_place(unopened.get(), fd) && fd == -1;
}

// Whether the environment turns the layouts off.
bool layouts_refused() {
    Ref os = Ref::steal(PyImport_ImportModule("os"));
    Ref variables = getattr(os.get(), LM_TEXT("environ"));
    Ref value = call_method(variables.get(), LM_TEXT("get"), {LM_TEXT("LOGGERMODULE_NO_PRIVATE_LAYOUTS")});
    return value.get() != Py_None;
}

}  // namespace

bool take_lock_at_once(PyObject* lock) noexcept {
    PrivateLayouts& known = private_layouts();
    if (auto* r = layout_of<RLockLayout>(lock, known.rlock)) {
        const ThreadIdent me = this_thread();
        if (r->rlock_count > 0) {
            if (r->rlock_owner != me || r->rlock_count + 1 == 0) {
                return false;  // another thread's, or the count would overflow
            }
            ++r->rlock_count;
            return true;
        }
        if (!try_os_lock(r->rlock_lock, known)) {
            return false;
        }
        r->rlock_owner = me;
        r->rlock_count = 1;
        return true;
    }
    if (auto* l = layout_of<LockLayout>(lock, known.lock)) {
        if (!try_os_lock(l->lock_lock, known)) {
            return false;
        }
        l->locked = 1;
        return true;
    }
    return false;
}

bool release_lock_at_once(PyObject* lock) noexcept {
    PrivateLayouts& known = private_layouts();
    if (auto* r = layout_of<RLockLayout>(lock, known.rlock)) {
        if (r->rlock_count == 0 || r->rlock_owner != this_thread()) {
            return false;
        }
        if (--r->rlock_count == 0) {
            r->rlock_owner = 0;
            PyThread_release_lock(r->rlock_lock);
        }
        return true;
    }
    if (auto* l = layout_of<LockLayout>(lock, known.lock)) {
        if (l->locked == 0) {
            return false;
        }
        PyThread_release_lock(l->lock_lock);
        l->locked = 0;
        return true;
    }
    return false;
}

// TextIOWrapper.flush(): refuses a detached or closed stream (the proof of
// the stream has found it open), sets `telling` to `seekable`, writes the
// pending bytes to the buffer, then calls buffer.flush(); BufferedWriter's
// refuses when closed, takes the buffer's lock (waiting for a thread that
// holds it), writes what lies between write_pos and write_end, and resets
// both to 0 and -1. With all of that as it would leave it, it does nothing.
// The buffer's lock is held only with `owner` set, but for the moment
// between a waiting thread's taking it and its getting the interpreter
// lock back, in which that thread has done nothing yet.
//
// Straight over a FileIO, buffer.flush() is IOBase's: it refuses when the
// file has an attribute __IOBase_closed (close() sets it), and does nothing
// else; an instance attribute `flush` would be called instead.
namespace {

// text_stream_idle for a text layer of the known layout, over its own buffer.
bool idle_over(const TextLayout* t, PyObject* buffer, bool file_dict_plain, const PrivateLayouts& known) noexcept {
    if (t->ok <= 0 || t->detached != 0 || t->pending_bytes != nullptr || t->telling != t->seekable) {
        return false;
    }
    if (const auto* b = layout_of<BufferedLayout>(buffer, known.buffered)) {
        return b->ok > 0 && b->detached == 0 && b->buffer != nullptr && b->owner == 0 && b->write_pos == 0 &&
               b->write_end == -1;
    }
    if (layout_of<PyObject>(buffer, known.file) == nullptr) {
        return false;
    }
    PyObject* dict = dict_at_fixed_offset(buffer);
    if (dict == nullptr || file_dict_plain) {
        return true;
    }
    auto absent = [&](PyObject* name) {
        return PyDict_GetItemWithError(dict, name) == nullptr && !PyErr_Occurred();
    };
    const bool plain =
        PyDict_CheckExact(dict) && absent(LM_TEXT("__IOBase_closed")) && absent(LM_TEXT("flush"));
    if (PyErr_Occurred()) {
        PyErr_Clear();
    }
    return plain;
}

}  // namespace

bool text_stream_idle(PyObject* text, PyObject* buffer, bool file_dict_plain) noexcept {
    const PrivateLayouts& known = private_layouts();
    const auto* t = layout_of<TextLayout>(text, known.text);
    return t != nullptr && t->buffer == buffer && buffer != nullptr && idle_over(t, buffer, file_dict_plain, known);
}

// The members `buffer` and `encoding` answer the field, None for null; the
// getter of `errors` raises on a stream not initialised (`ok`) and
// otherwise answers the field.
bool text_stream_layers(PyObject* text, TextLayers& out, bool file_dict_plain) noexcept {
    const PrivateLayouts& known = private_layouts();
    const auto* t = layout_of<TextLayout>(text, known.text);
    if (t == nullptr) {
        return false;
    }
    out.buffer = t->buffer;
    out.encoding = t->encoding;
    out.errors = t->ok > 0 ? t->errors : nullptr;
    out.raw = nullptr;
    out.fd = -1;
    out.file_read = false;
    out.idle = false;
    if (t->buffer != nullptr) {
        out.idle = idle_over(t, t->buffer, file_dict_plain, known);
        PyObject* file = t->buffer;
        if (const auto* b = layout_of<BufferedLayout>(t->buffer, known.buffered)) {
            out.raw = b->raw;
            file = b->raw;
        }
        if (file != nullptr) {
            if (const auto* f = layout_of<FileLayout>(file, known.file_fields)) {
                out.fd = f->fd;
                out.file_read = true;
            }
        }
    }
    return true;
}

// FileIO's `closed` answers whether the field is negative; close() sets it
// to -1.
bool file_descriptor_in_place(PyObject* file, int& fd) noexcept {
    const auto* f = layout_of<FileLayout>(file, private_layouts().file_fields);
    if (f == nullptr) {
        return false;
    }
    fd = f->fd;
    return true;
}

// Each class is taken into use only once its own check has passed; a
// failing check leaves it out again.
void probe_private_layouts() {
    PrivateLayouts& known = private_layouts();
    known = PrivateLayouts{};
    bool refused = true;
    except_exception([&] { refused = layouts_refused(); });
    if (refused) {
        return;
    }
    PrivateLayouts found;
    bool locks = false;
    // The locks' check takes them at once the way the records will.
    except_exception([&] { known.semaphores = semaphore_locks(); });
    except_exception([&] { locks = locks_as_expected(known); });
    found.lock = locks ? known.lock : Ref{};
    found.rlock = locks ? known.rlock : Ref{};
    found.semaphores = locks && known.semaphores;
    known = PrivateLayouts{};
    bool streams = false;
    except_exception([&] { streams = streams_as_expected(known); });
    found.text = streams ? known.text : Ref{};
    found.buffered = streams ? known.buffered : Ref{};
    found.file = streams ? known.file : Ref{};
    known = PrivateLayouts{};
    bool file = false;
    except_exception([&] { file = file_as_expected(known); });
    found.file_fields = file ? known.file_fields : Ref{};
    known = std::move(found);
}

#endif

}  // namespace lm
