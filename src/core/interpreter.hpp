// What the module needs to know of the interpreter it runs on.
//
// The module is built for CPython 3.11, 3.12 and 3.13, each with its own
// binary and the direct road, or once against the stable ABI of 3.12
// (Py_LIMITED_API, the build for 3.14 and every later CPython), without the
// direct road. Where they differ, the answer is given here: this header and
// interpreter.cpp are the only files that test the interpreter's version,
// the limited API or read internals, so the rest of the code reads as if
// there were one CPython.
//
//   Proof               "has none of these dicts and classes changed since
//                       I looked?": the version tags of 3.11; the dict and
//                       type watchers of 3.12 and later, which feed the
//                       module's own counter
//   type_dict           a class's own namespace (tp_dict / PyType_GetDict)
//   raised exceptions   the error indicator as one exception object
//   instrumented()      a tracer, a profiler or a sys.monitoring tool that
//                       would see the Python code the direct road skips
//                       (the tools' names read in place, where a probe
//                       found them in the interpreter state)
//   instance_dict       an instance's dict, read in place where the
//                       interpreter keeps it (checked by a probe)
//   current_thread_state  the thread state holding the GIL, without the GIL
//   dict_at_fixed_offset  a C type's instance dict, read in place
//   instance_dict_in_place  a class statement's instance's dict, read in place
//   member flags        the names of PyMemberDef's types and flags
//   class slots, text, cells, bound methods, datetime fields
//                       what the stable ABI reaches only through functions
//                       or Python attributes, spelled once for both builds
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/ref.hpp"

#if defined(Py_GIL_DISABLED)
#error "loggerModule needs the GIL: the free-threaded build of CPython (3.13t and later) is not supported"
#endif

// LM_STABLE_ABI: built once for 3.12 and every later CPython; LM_DIRECT_ROAD:
// this build has the direct road (the version-specific builds).
#if defined(Py_LIMITED_API)
#if Py_LIMITED_API != 0x030C0000
#error "the stable-ABI build of loggerModule targets Py_LIMITED_API 0x030C0000"
#endif
#define LM_STABLE_ABI 1
#define LM_DIRECT_ROAD 0
#elif PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "the version-specific builds of loggerModule are for CPython 3.11 to 3.13; newer ones take the stable-ABI build"
#else
#define LM_STABLE_ABI 0
#define LM_DIRECT_ROAD 1
#endif

#if LM_STABLE_ABI
// The limited API has these accessors as functions only; under the same
// names the rest of the code reads alike in both builds. Each is used on an
// object of the right type and an index in range, and PyTuple_SET_ITEM on a
// tuple just made (PyTuple_SetItem refuses one that is shared), where none
// can fail.
#define PyTuple_GET_ITEM(t, i) PyTuple_GetItem(t, i)
#define PyTuple_GET_SIZE(t) PyTuple_Size(t)
#define PyTuple_SET_ITEM(t, i, v) ((void)PyTuple_SetItem(t, i, v))
#define PyList_GET_ITEM(l, i) PyList_GetItem(l, i)
#define PyList_GET_SIZE(l) PyList_Size(l)
#define PyBytes_GET_SIZE(b) PyBytes_Size(b)
#define PyFloat_AS_DOUBLE(f) PyFloat_AsDouble(f)
#define PyUnicode_GET_LENGTH(u) PyUnicode_GetLength(u)
#define PyUnicode_READ_CHAR(u, i) PyUnicode_ReadChar(u, i)
#define PyUnicode_AsUTF8(u) PyUnicode_AsUTF8AndSize(u, nullptr)
#define PyLong_FromUnicodeObject(u, base) ::lm::detail::long_from_text(u, base)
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

#if LM_STABLE_ABI
namespace detail {
// int(text, base) for a str of digits, as PyLong_FromUnicodeObject.
inline PyObject* long_from_text(PyObject* text, int base) {
    const char* digits = PyUnicode_AsUTF8AndSize(text, nullptr);
    return digits == nullptr ? nullptr : PyLong_FromString(digits, nullptr, base);
}
}  // namespace detail
#endif

// ---- change detection ------------------------------------------------------------
//
// A Proof says of the dicts and classes added to it that none has changed
// since it was added: still() is true until one of them changes, and then
// false (until the proof is cleared and built again). A cache keeps one
// Proof for everything its entry was read from, and asks still() before it
// uses the entry, and again after any call out to Python.
//
// What counts as a change: any store, deletion, clear or update of a dict,
// also a store through an instance's attributes into the dict that holds
// them (add_attributes); for a class, anything that changes an attribute
// lookup on it or on one of its bases (assignment to the class or a base, a
// new __bases__).
//
// A proof holds every dict and class added to it, so that what it watches
// stays alive while it is kept: an object borrowed from a watched dict
// (core/held.hpp's Borrowed) may be followed while still() holds, since
// the dict still holds it. What a proof cannot see is whether an object
// still has the instance dict or the class that was added: the cache reads
// that again itself.
//
// On 3.12 and later still() is, in its common case, one comparison with
// the module's change counter, which the dict and type watchers move; on
// 3.11, one load and comparison per member, of the version tags the
// interpreter keeps in dicts and classes. The stable ABI has neither:
// nothing there is ever still.

using Stamp = std::uint64_t;

// Sets up what this file needs of the interpreter (its watchers, the
// sys.monitoring functions); the exec slot calls it.
void init_interpreter_support();

class Proof {
public:
    // `dict` is a dict (exact or derived).
    void add(PyObject* dict);
    // False, with nothing added, when changes of `type` cannot be seen now
    // (the interpreter has no version tag left to give it): the caller must
    // not rely on it.
    bool add(PyTypeObject* type);
    // The attributes of `obj`, which live in `dict`, its instance dict (as
    // PyObject_GenericGetDict gives it). A store into them counts as a
    // change of `dict`, also one made by `obj.attr = value`: on 3.13 such a
    // store goes into the instance's inline values and tells no watcher, so
    // the instance is first set to keep its attributes in `dict` itself
    // (`obj.__dict__ = obj.__dict__`, which keeps the same dict and
    // contents). Where that cannot be relied on (checked once, on a probe,
    // when the module starts), the proof is never still.
    void add_attributes(PyObject* obj, PyObject* dict);
    inline bool still();
    void clear();
    bool empty() const { return held_.empty(); }

#if !LM_STABLE_ABI && PY_VERSION_HEX < 0x030C0000
private:
    // A version tag, where it lives in its dict or class, and as added.
    template <class T>
    struct Tag {
        const T* at;
        T seen;
    };

public:
#endif
    // A part of the proof: the members added between begin_part() and
    // end_part(), asked by still(part) while the proof is kept. Where one
    // comparison answers for the whole proof (3.12 and later) that is
    // still(); on 3.11, the part's own tags, copied into it (a part of more
    // members than it has room for asks the whole proof).
    struct Part {
#if !LM_STABLE_ABI && PY_VERSION_HEX < 0x030C0000
        // Room for a handler's class and the dicts of the handler, its
        // formatter and the style; a slot left over holds a tag that never
        // moves.
        static constexpr std::size_t kDicts = 3, kTypes = 1;
        std::uint32_t dicts_from, types_from;
        bool whole;
        Tag<std::uint64_t> dicts[kDicts];
        Tag<unsigned int> types[kTypes];
#endif
    };
    Part begin_part() const;
    Part end_part(Part begun) const;
    inline bool still(const Part& part);

private:
    std::vector<Ref> held_;  // every dict and class added
#if LM_STABLE_ABI
#elif PY_VERSION_HEX < 0x030C0000
    std::vector<Tag<std::uint64_t>> dict_tags_;
    std::vector<Tag<unsigned int>> type_tags_;
#else
    // An object added and the module's counter when it was last found
    // unchanged; the object is only compared with the watchers' records.
    struct Seen {
        const void* object;
        Stamp stamp;
    };
    std::vector<Seen> seen_;
    Stamp quiet_ = 0;  // when all were last found unchanged
#endif
};

// still() is on every record's path: its common case is defined here, in
// line.
#if LM_STABLE_ABI

inline bool Proof::still() { return false; }
inline bool Proof::still(const Part&) { return false; }
inline Proof::Part Proof::begin_part() const { return {}; }
inline Proof::Part Proof::end_part(Part) const { return {}; }

#elif PY_VERSION_HEX < 0x030C0000

// A dict's tag moves with each change, taken from one global counter; a
// change of a class drops its valid flag and sets its tag to 0 together,
// so the tag alone tells. The proof holds each, so each tag is read in
// place.
inline bool Proof::still() {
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

inline Proof::Part Proof::begin_part() const {
    Part part{};
    part.dicts_from = static_cast<std::uint32_t>(dict_tags_.size());
    part.types_from = static_cast<std::uint32_t>(type_tags_.size());
    return part;
}

namespace detail {
inline constexpr std::uint64_t kUnmovedDictTag = 0;
inline constexpr unsigned int kUnmovedTypeTag = 0;
}  // namespace detail

inline Proof::Part Proof::end_part(Part part) const {
    const std::size_t dicts = dict_tags_.size() - part.dicts_from;
    const std::size_t types = type_tags_.size() - part.types_from;
    part.whole = dicts > Part::kDicts || types > Part::kTypes;
    for (std::size_t i = 0; i < Part::kDicts; ++i) {
        part.dicts[i] = i < dicts && !part.whole ? dict_tags_[part.dicts_from + i]
                                                 : Tag<std::uint64_t>{&detail::kUnmovedDictTag, 0};
    }
    for (std::size_t i = 0; i < Part::kTypes; ++i) {
        part.types[i] = i < types && !part.whole ? type_tags_[part.types_from + i]
                                                 : Tag<unsigned int>{&detail::kUnmovedTypeTag, 0};
    }
    return part;
}

inline bool Proof::still(const Part& part) {
    static_assert(Part::kDicts == 3 && Part::kTypes == 1, "still(part) reads each slot");
    if (part.whole) {
        return still();
    }
    return *part.dicts[0].at == part.dicts[0].seen && *part.dicts[1].at == part.dicts[1].seen &&
           *part.dicts[2].at == part.dicts[2].seen && *part.types[0].at == part.types[0].seen;
}

#else

namespace watched {
// The module's change counter: moves with every change of anything watched.
// A plain integer rather than a process_state object, so that the check in
// line reads it without a guard.
extern Stamp now;
// The slow half of still(): whether `object` is watched and has not changed
// since `stamp`.
bool unchanged_since(const void* object, Stamp stamp);
}  // namespace watched

inline bool Proof::still() {
    if (quiet_ == watched::now) {
        return true;
    }
    for (const Seen& seen : seen_) {
        if (!watched::unchanged_since(seen.object, seen.stamp)) {
            return false;
        }
    }
    quiet_ = watched::now;
    return true;
}

inline Proof::Part Proof::begin_part() const { return {}; }
inline Proof::Part Proof::end_part(Part) const { return {}; }
inline bool Proof::still(const Part&) { return still(); }

#endif

// ---- classes ---------------------------------------------------------------------

// The namespace a class itself defines (not its bases'); empty for a class
// that has none yet. A dict, or in the stable-ABI build a read-only mapping
// over it: namespace_item reads either.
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

// The characters of a str, read one at a time: in place in the
// version-specific builds, from a copy in the stable-ABI build.
class TextChars {
public:
    TextChars() = default;
    TextChars(const TextChars&) = delete;
    TextChars& operator=(const TextChars&) = delete;
#if LM_STABLE_ABI
    ~TextChars() { PyMem_Free(copy_); }
    // False with an error set when the str cannot be read.
    bool open(PyObject* text) {
        length_ = PyUnicode_GetLength(text);
        copy_ = length_ < 0 ? nullptr : PyUnicode_AsUCS4Copy(text);
        return copy_ != nullptr;
    }
    Py_UCS4 operator[](Py_ssize_t i) const { return copy_[i]; }
#else
    bool open(PyObject* text) {
        if (!text_ready(text)) {
            return false;
        }
        kind_ = PyUnicode_KIND(text);
        data_ = PyUnicode_DATA(text);
        length_ = PyUnicode_GET_LENGTH(text);
        return true;
    }
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
#endif
    Py_ssize_t size() const { return length_; }

private:
    Py_ssize_t length_ = 0;
#if LM_STABLE_ABI
    Py_UCS4* copy_ = nullptr;
#else
    int kind_ = 0;
    const void* data_ = nullptr;
#endif
};

// A str's characters as bytes, when each is one byte: `data` holds `length`
// of them, all ASCII when `ascii`. Valid while the str lives.
struct OneByteText {
    const Py_UCS1* data = nullptr;
    Py_ssize_t length = 0;
    bool ascii = true;
};

// True with `out` filled when every character of the str `text` can be read
// in place as one byte (the stable ABI reads an ASCII str in place through
// its UTF-8 form, and no other); raises when the str cannot be read.
#if LM_STABLE_ABI
bool one_byte_text(PyObject* text, OneByteText& out);
#else
inline bool one_byte_text(PyObject* text, OneByteText& out) {
    if (!text_ready(text)) {
        raise_current();
    }
    if (PyUnicode_KIND(text) != PyUnicode_1BYTE_KIND) {
        return false;
    }
    out = {PyUnicode_1BYTE_DATA(text), PyUnicode_GET_LENGTH(text), PyUnicode_IS_ASCII(text) != 0};
    return true;
}
#endif

// A new str of `length` one-byte characters (all ASCII unless `latin1`),
// written by fill(Py_UCS1* at).
template <class Fill>
inline Ref new_one_byte_text(Py_ssize_t length, bool latin1, Fill fill) {
#if LM_STABLE_ABI
    (void)latin1;  // Latin-1 decoding makes the narrowest str either way
    std::vector<Py_UCS1> buffer(static_cast<std::size_t>(length) + 1);
    fill(buffer.data());
    return Ref::steal(PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(buffer.data()), length, nullptr));
#else
    Ref result = Ref::steal(PyUnicode_New(length, latin1 ? 0xff : 0x7f));
    if (result) {
        fill(PyUnicode_1BYTE_DATA(result.get()));
    }
    return result;
#endif
}

// A new str of the code points data[0 .. length), lone surrogates included.
Ref text_from_code_points(const char32_t* data, Py_ssize_t length);

// ---- class slots -------------------------------------------------------------------

// A class's C slots, as attribute lookup, descriptors, repr() and
// deallocation reach them.
template <class Slot>
inline Slot type_slot(PyTypeObject* type, int slot_id) {
    return reinterpret_cast<Slot>(PyType_GetSlot(type, slot_id));
}
#if LM_STABLE_ABI
inline getattrofunc type_getattro(PyTypeObject* type) { return type_slot<getattrofunc>(type, Py_tp_getattro); }
inline descrgetfunc type_descr_get(PyTypeObject* type) { return type_slot<descrgetfunc>(type, Py_tp_descr_get); }
inline descrsetfunc type_descr_set(PyTypeObject* type) { return type_slot<descrsetfunc>(type, Py_tp_descr_set); }
inline reprfunc type_repr(PyTypeObject* type) { return type_slot<reprfunc>(type, Py_tp_repr); }
inline freefunc type_free(PyTypeObject* type) { return type_slot<freefunc>(type, Py_tp_free); }
#else
inline getattrofunc type_getattro(PyTypeObject* type) { return type->tp_getattro; }
inline descrgetfunc type_descr_get(PyTypeObject* type) { return type->tp_descr_get; }
inline descrsetfunc type_descr_set(PyTypeObject* type) { return type->tp_descr_set; }
inline reprfunc type_repr(PyTypeObject* type) { return type->tp_repr; }
inline freefunc type_free(PyTypeObject* type) { return type->tp_free; }
#endif

// The entry `name` of a class's namespace (type_dict), borrowed from it;
// null when there is none, with an error set when the lookup failed.
#if LM_STABLE_ABI
PyObject* namespace_item(PyObject* ns, PyObject* name);
#else
inline PyObject* namespace_item(PyObject* ns, PyObject* name) {
    return PyDict_GetItemWithError(ns, name);
}
#endif

// A class's tp_name, as CPython's own messages name it ("int",
// "_io.TextIOWrapper", a class statement's bare name); valid while the
// TypeName lives. The stable ABI rebuilds it from __module__ and __name__.
class TypeName {
public:
#if LM_STABLE_ABI
    explicit TypeName(PyTypeObject* type);
#else
    explicit TypeName(PyTypeObject* type) : name_(type->tp_name) {}
#endif
    const char* c_str() const { return name_; }

private:
#if LM_STABLE_ABI
    Ref text_;
#endif
    const char* name_ = "?";
};

// type.__mro__; empty for a class that is not ready.
Ref type_mro(PyTypeObject* type);

// Whether the instances of the class may have an instance dict (a non-zero
// tp_dictoffset, read as type.__dictoffset__ by the stable ABI).
#if LM_STABLE_ABI
bool has_instance_dict(PyTypeObject* type);
#else
inline bool has_instance_dict(PyTypeObject* type) {
    return type->tp_dictoffset != 0;
}
#endif

// ---- functions, methods and cells -----------------------------------------------------

// A new bound method of `function` for `self` (types.MethodType); null with
// an error set on failure.
PyObject* new_bound_method(PyObject* function, PyObject* self);

// Whether obj is a function of a def statement or lambda (types.FunctionType).
bool is_python_function(PyObject* obj);

// A new empty cell (types.CellType()), and what a cell holds: borrowed from
// the cell, null when it is empty.
Ref new_cell();
PyObject* cell_contents(PyObject* cell);

// The vectorcall of `callable` with the keywords of a dict (or null).
Ref vectorcall_dict(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* keywords);

// ---- datetime --------------------------------------------------------------------

// Takes the datetime C API where the build reads datetimes through it; false
// with an error set when the interpreter's datetime has none (an isolated
// interpreter on 3.12 gets the pure-Python fallback).
bool take_datetime_api();

// datetime.datetime as the C API knows it, borrowed; null in the stable-ABI
// build, which reads no datetime's fields in place.
PyObject* datetime_class();

// The fields of an instance of exactly datetime.datetime with no tzinfo,
// read in place; false for any other object, and always in the stable-ABI
// build.
struct DateTimeFields {
    int year, month, day, hour, minute, second, microsecond;
};
bool naive_datetime_fields(PyObject* obj, DateTimeFields& out);

// ---- the build and the running interpreter --------------------------------------------

// The CPython the build is made for: its own version for a version-specific
// build; for the stable ABI, 3.12 and every later 3.x.
#if LM_STABLE_ABI
constexpr int kBuiltForMajor = (Py_LIMITED_API >> 24) & 0xff;
constexpr int kBuiltForMinor = (Py_LIMITED_API >> 16) & 0xff;
constexpr bool built_for(long major, long minor) {
    return major == kBuiltForMajor && minor >= kBuiltForMinor;
}
#else
constexpr int kBuiltForMajor = PY_MAJOR_VERSION;
constexpr int kBuiltForMinor = PY_MINOR_VERSION;
constexpr bool built_for(long major, long minor) {
    return major == kBuiltForMajor && minor == kBuiltForMinor;
}
#endif

#if LM_DIRECT_ROAD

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

namespace detail {
// The offset from the object of the word where the interpreter keeps a
// class statement's instance dict, found by a probe at start-up
// (managed_dict_in_place in interpreter.cpp); 0 where it was not found.
extern Py_ssize_t g_managed_dict_offset;
}  // namespace detail

// The instance dict of obj, borrowed, read in place without making one:
// the dict at a fixed offset, or the one a class statement's class
// (Py_TPFLAGS_MANAGED_DICT) keeps in the word the probe found, which holds
// the dict itself once there is one (3.12 tags it while the attributes are
// kept as values, and then it is no dict). Null where obj has no dict there
// (its attributes live elsewhere, or it has none yet) or the probe found
// no such word.
inline PyObject* instance_dict_in_place(PyObject* obj) noexcept {
    const PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_dictoffset > 0) {
        return dict_at_fixed_offset(obj);
    }
    const Py_ssize_t offset = detail::g_managed_dict_offset;
    if (offset == 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) == 0) {
        return nullptr;
    }
    const auto word = *reinterpret_cast<const std::uintptr_t*>(reinterpret_cast<const char*>(obj) + offset);
    if (word == 0 || (word & 1) != 0) {
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(word);
}

#endif  // LM_DIRECT_ROAD

// ---- small ints ----------------------------------------------------------------------

// The value of an exact int that the interpreter keeps in one machine word
// (3.12 and later say so: a compact int; on 3.11, one of at most one
// digit), read in place; false where that cannot be told at once (a larger
// int, or the stable ABI), and the caller converts as usual.
inline bool compact_int(PyObject* obj, long long& out) noexcept {
#if !LM_STABLE_ABI && PY_VERSION_HEX >= 0x030C0000
    if (PyLong_CheckExact(obj) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
        out = static_cast<long long>(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj)));
        return true;
    }
#elif !LM_STABLE_ABI
    // The sign and count of digits in ob_size; an int always has room for
    // one digit, which 0 leaves unset (multiplied by 0 here).
    if (PyLong_CheckExact(obj)) {
        const Py_ssize_t size = Py_SIZE(obj);
        if (size >= -1 && size <= 1) {
            out = static_cast<long long>(size) *
                  static_cast<long long>(reinterpret_cast<PyLongObject*>(obj)->ob_digit[0]);
            return true;
        }
    }
#else
    (void)obj;
    (void)out;
#endif
    return false;
}

// ---- instance dicts kept by the interpreter ------------------------------------------

// The instance dict of obj, new reference, as PyObject_GenericGetDict gives
// it (made now when obj has none yet); null with an error set on failure.
// Where the class lets the interpreter keep the dict (Py_TPFLAGS_MANAGED_DICT,
// a class statement's classes) and obj has one already, it is read in
// place, where a probe at start-up found the interpreter keeps it: a word
// before the object, which holds the dict itself once there is one (3.12
// tags it while the attributes are kept as values, and then it is no
// dict). Elsewhere, and in the stable-ABI build, PyObject_GenericGetDict
// answers.
#if LM_DIRECT_ROAD
inline PyObject* instance_dict(PyObject* obj) {
    if ((Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0) {
        if (PyObject* dict = instance_dict_in_place(obj)) {
            return Py_NewRef(dict);
        }
    }
    return PyObject_GenericGetDict(obj, nullptr);
}
#else
inline PyObject* instance_dict(PyObject* obj) { return PyObject_GenericGetDict(obj, nullptr); }
#endif

// ---- thread states -----------------------------------------------------------------

#if LM_DIRECT_ROAD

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
#endif  // LM_DIRECT_ROAD

// Whether this thread holds the GIL (or, from 3.12, has attached its thread
// state), answered without needing it; asked once the interpreter has begun
// to exit, on the thread that then calls remember_exiting_thread() (the one
// that runs the atexit callbacks and finalises) or on another.
//
// The stable ABI has no way to read the attached thread state without the
// GIL (PyGILState_Check is not in it, and answers yes for every thread once
// a subinterpreter has existed): there the answer is whether this is the
// exiting thread. A daemon thread that still runs between the atexit
// callbacks and finalisation is then taken for one without the GIL, and
// leaves the objects it would release alone.
#if LM_STABLE_ABI
namespace detail {
extern std::atomic<unsigned long> g_exiting_thread;
}
inline void remember_exiting_thread() noexcept {
    detail::g_exiting_thread.store(PyThread_get_thread_ident(), std::memory_order_relaxed);
}
inline bool this_thread_attached() noexcept {
    return PyThread_get_thread_ident() == detail::g_exiting_thread.load(std::memory_order_relaxed);
}
#else
inline void remember_exiting_thread() noexcept {}
inline bool this_thread_attached() noexcept {
    PyThreadState* current = current_thread_state();
    // This OS thread's own thread state of the main interpreter.
    return current != nullptr && current == PyGILState_GetThisThreadState();
}
#endif

// ---- locks and io buffers, read in place -------------------------------------------
//
// threading.Lock and threading.RLock (the _thread module's lock and RLock),
// and the text and buffered layers that open() makes, keep their state in
// structs the interpreter does not publish. The version-specific builds
// read and change that state in place, as the classes' own methods do,
// where the layout is the one this build knows: when the module starts, it
// is checked on fresh objects of each class against what their methods do
// (interpreter.cpp). Where it is not as expected, in the stable-ABI build,
// or when the environment sets LOGGERMODULE_NO_PRIVATE_LAYOUTS, every
// function here answers false and the caller calls the methods.

// lock.acquire() done at once, without the method, for an object of exactly
// the RLock class (free, or held by this thread: counted up) or the Lock
// class (free). True when taken; false, with nothing done, for any other
// object or state, where the caller calls acquire(), which waits with the
// interpreter lock released. Never waits itself. A lock taken (or
// released) at once is true in a test of truth: neither class defines
// __bool__ or __len__, and neither can be changed (checked with the layout).
bool take_lock_at_once(PyObject* lock) noexcept;

// lock.release() done at once for an object of exactly one of those
// classes, held as release() requires (an RLock by this thread, a Lock by
// anyone). False, with nothing done, otherwise: release() must run, and
// refuses with its own error.
bool release_lock_at_once(PyObject* lock) noexcept;

// Whether text.flush() would find nothing to do: `text` is exactly a
// TextIOWrapper over `buffer`, exactly a BufferedWriter or a FileIO,
// neither holds bytes not yet written or is detached, closed or in use by
// another thread, and the flush would leave the text layer's tell() as it
// is. False when that cannot be read. `text` has been found open.
// `file_dict_plain`: the caller has seen, with nothing run since, that the
// FileIO's instance dict holds neither `flush` nor `__IOBase_closed`.
bool text_stream_idle(PyObject* text, PyObject* buffer, bool file_dict_plain = false) noexcept;

// What a text stream's `buffer`, `encoding` and `errors` answer, and its
// buffered writer's `raw`, read in place: borrowed, null where the
// attribute would answer None or raise (detached, uninitialised). False,
// with nothing read, when `text` is not exactly a TextIOWrapper of the
// known layout; `raw` is read only when the buffer is exactly a
// BufferedWriter of it.
//
// `fd`: the descriptor of the file below, the writer's raw (or the buffer
// itself when there is no writer between), when that is exactly a FileIO
// of the known layout, and `file_read` then; -1 for a closed file, which
// is what its `closed` answers (the descriptor is negative).
// `idle`: what text_stream_idle(text, buffer, file_dict_plain) answers now.
struct TextLayers {
    PyObject* buffer = nullptr;
    PyObject* encoding = nullptr;
    PyObject* errors = nullptr;
    PyObject* raw = nullptr;
    int fd = -1;
    bool file_read = false;
    bool idle = false;
};
bool text_stream_layers(PyObject* text, TextLayers& out, bool file_dict_plain = false) noexcept;

// The descriptor a FileIO holds, read in place: -1 once closed. False,
// with nothing read, when `file` is not exactly a FileIO of the known
// layout.
bool file_descriptor_in_place(PyObject* file, int& fd) noexcept;

#if LM_DIRECT_ROAD

// ---- instrumentation -----------------------------------------------------------------

// Whether code watching this thread would see the Python functions that
// the direct road stands in for: a trace or profile function
// (sys.settrace, sys.setprofile), or on 3.12 and later any sys.monitoring
// tool in use (cProfile is one there). Such a record must take the
// ordinary road, so that what the tool sees is what the standard library
// does.
bool instrumented(PyThreadState* thread);

// ---- the clock --------------------------------------------------------------------

// The interpreter's own system clock, read as time.time_ns() reads it:
// nanoseconds since the epoch. Raises (PyErrOccurred) where the clock
// cannot be read.
std::int64_t system_clock_ns();

// time.time()'s answer for that reading: the interpreter's own conversion
// to seconds, with its rounding.
double clock_seconds(std::int64_t ns);

#endif  // LM_DIRECT_ROAD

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
