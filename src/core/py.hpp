// Small, throwing wrappers over the C API, so that method bodies read like
// the Python they implement. Each returns an owned Ref or throws
// PyErrOccurred with the Python error set.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <utility>

#include "core/interpreter.hpp"
#include "core/names.hpp"
#include "core/ref.hpp"

namespace lm {

// ---- attributes ------------------------------------------------------------

inline Ref getattr(PyObject* obj, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(obj, name));
}
// getattr(obj, name) that answers false, with nothing set, on AttributeError.
bool optional_attr(PyObject* obj, PyObject* name, Ref& out);

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) {
    check(PyObject_SetAttr(obj, name, value));
}

// The attribute `name` of the class `type` as attribute lookup finds it:
// the first entry in the dicts of type.__mro__, borrowed (held by that
// dict); null when no class of the MRO has it.
PyObject* type_lookup(PyTypeObject* type, PyObject* name);

// dict[key], borrowed (held by the dict); null when the dict has no such
// key. An error of the key's hash or comparison propagates.
inline PyObject* dict_item(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) {
        raise_current();
    }
    return value;
}

// A data attribute of the instances of one built-in class that cannot be
// changed (a member or a getset its C code defines), read through its
// descriptor: for an instance of exactly that class, what getattr answers,
// without the lookup. Empty (take() false) when the class is not such a
// class or the attribute not such a descriptor.
class Field {
public:
    bool take(PyTypeObject* type, const char* name);
    // obj.<name>, for obj of exactly the class taken.
    Ref read(PyObject* obj) const {
        return Ref::steal(type_descr_get(Py_TYPE(descriptor_.get()))(descriptor_.get(), obj,
                                                                     reinterpret_cast<PyObject*>(type_)));
    }
    explicit operator bool() const { return static_cast<bool>(descriptor_); }

private:
    Ref descriptor_;
    PyTypeObject* type_ = nullptr;  // held by the descriptor
};

// A method of one built-in class that cannot be changed, found once: for an
// instance of exactly that class that has no attribute of that name of its
// own, obj.<name>() is the method called with obj first, without the
// lookup. Empty (take() false) when the class is not such a class or the
// attribute no method of its C code.
class Method {
public:
    bool take(PyTypeObject* type, const char* name);
    // obj.<name>(), for obj of exactly the class taken.
    Ref call(PyObject* obj) const {
        PyObject* args[1] = {obj};
        return Ref::steal(PyObject_Vectorcall(method_.get(), args, 1, nullptr));
    }
    explicit operator bool() const { return static_cast<bool>(method_); }
    PyTypeObject* type() const { return type_; }

private:
    Ref method_;
    PyTypeObject* type_ = nullptr;  // held by the method
};

// ---- calls -----------------------------------------------------------------

// One keyword argument of a call: an interned name and a borrowed value.
struct Kw {
    PyObject* name;
    PyObject* value;
};

// callable(*positional, **{kw.name: kw.value ...}) through vectorcall.
Ref call(PyObject* callable, std::initializer_list<PyObject*> positional = {},
         std::initializer_list<Kw> keywords = {});

// obj.name(*positional, **keywords) through the method-call protocol (no
// bound-method object).
Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> positional = {},
                std::initializer_list<Kw> keywords = {});

// callable(*args_tuple, **kwargs_dict); either may be null.
Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs);

// callable(*leading, *more, **keywords) through vectorcall: `more` a tuple or
// null, `keywords` a dict or null. The callee gets keyword arguments of its
// own, never the dict itself (as a Python call with ** does).
Ref call_dict(PyObject* callable, std::initializer_list<PyObject*> leading, PyObject* more,
              PyObject* keywords);

// ---- values ----------------------------------------------------------------

inline Ref none() { return Ref::retain(Py_None); }
inline Ref boolean(bool value) { return Ref::retain(value ? Py_True : Py_False); }
inline Ref text(const char* utf8) { return Ref::steal(PyUnicode_FromString(utf8)); }
inline Ref integer(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }

inline bool truthy(PyObject* obj) {
    if (obj == Py_True) {
        return true;
    }
    if (obj == Py_False || obj == Py_None) {
        return false;
    }
    return check(PyObject_IsTrue(obj)) != 0;
}
// x <op> y for a comparison operator of PyObject_RichCompare.
template <class T>
constexpr bool compared(T x, T y, int op) {
    switch (op) {
    case Py_LT: return x < y;
    case Py_LE: return x <= y;
    case Py_EQ: return x == y;
    case Py_NE: return x != y;
    case Py_GT: return x > y;
    default: return x >= y;
    }
}

// a <op> b, as a bool. Two ints the interpreter keeps in a word (levels
// are) are compared here by value, which is all that comparing them does;
// anything else by compare_objects (py.cpp).
bool compare_objects(PyObject* a, PyObject* b, int op);
inline bool compare(PyObject* a, PyObject* b, int op) {
    long long x = 0, y = 0;
    if (compact_int(a, x) && compact_int(b, y)) {
        return compared(x, y, op);
    }
    return compare_objects(a, b, op);
}

// str(obj)
inline Ref str(PyObject* obj) { return Ref::steal(PyObject_Str(obj)); }
// f"{obj}": format(obj, "")
Ref format(PyObject* obj);
// Concatenation of texts (each a str).
Ref concat(std::initializer_list<PyObject*> parts);

Ref make_tuple(std::initializer_list<PyObject*> items);

// ---- the module namespace and imports ---------------------------------------

// The module namespace whose body is running or has run.
PyObject* module_namespace();
void set_module_namespace(PyObject* ns);

// A name looked up at each use in the module namespace, then in builtins,
// like LOAD_GLOBAL: rebinding a module attribute changes what is used.
// Raises NameError "name '%U' is not defined" when it is in neither.
Ref module_global(PyObject* name);

// os.path, with os looked up in the module namespace now.
inline Ref os_path() {
    return getattr(module_global(LM_TEXT("os")).get(), LM_TEXT("path"));
}

// Imports go through the builtin __import__ (so an import hook installed
// there sees them, as it sees an import statement), with the module
// namespace as globals and level 0.
//
// `import name` (the top-level package).
Ref import_module(const char* dotted);
// `from module import name`
Ref import_from(const char* module, const char* name);
// `from module import a, b, ...`: imports once with that fromlist and
// returns the module; take each name from it with attr_from().
Ref import_module_from(const char* module, std::initializer_list<const char*> fromlist);
// The name lookup of a `from` import: the attribute, else the submodule
// registered as "<module>.<name>", else ImportError "cannot import name".
Ref attr_from(PyObject* module, const char* name);

// ---- exceptions --------------------------------------------------------------


// `with lock:` for any context manager: __enter__ now, __exit__ on every way
// out. On the error path __exit__ receives the active exception (like the
// with statement); if it raises, that error replaces the original.
class With {
public:
    explicit With(PyObject* manager);
    ~With() noexcept(false);
    With(const With&) = delete;
    With& operator=(const With&) = delete;

    // The end of the block, reached without an exception, before the guard
    // goes: __exit__(None, None, None), raising what it raises. For a
    // guard whose destruction may not throw (one held in a std::optional).
    void exit();

private:
    // Calls __exit__ with these arguments after its own.
    Ref call_exit(PyObject* type, PyObject* value, PyObject* traceback);

    Ref exit_;
    Ref manager_;  // set when exit_ is the class's function, unbound
    int uncaught_ = 0;
    bool exited_ = false;
};

// `with lock:` for a lock of the threading module: one that can be taken at
// once (take_lock_at_once) is taken and released without its methods; any
// other manager, or a lock that must be waited for, goes through With.
// The block ends with exit(), which releases the lock (or calls the
// manager's __exit__) and raises what that raises; a guard destroyed before
// exit() is leaving the block by an exception, which a failed release does
// not replace.
class WithLock {
public:
    explicit WithLock(PyObject* lock) {
        if (take_lock_at_once(lock)) {
            taken_ = lock;
        } else {
            enter(lock);
        }
    }
    ~WithLock() noexcept(false) {
        if (taken_ != nullptr) {
            release_unwinding();
        }
    }
    WithLock(const WithLock&) = delete;
    WithLock& operator=(const WithLock&) = delete;

    // Taken at once: no method of the lock ran, and nothing waited for it.
    bool taken_at_once() const noexcept { return taken_ != nullptr; }

    // The end of the block, reached without an exception.
    void exit() {
        if (taken_ == nullptr) {
            if (with_) {
                with_->exit();
            }
            return;
        }
        PyObject* lock = std::exchange(taken_, nullptr);
        if (!release_lock_at_once(lock)) {
            release_refused(lock);
        }
    }

private:
    void enter(PyObject* lock);
    // The lock's own release(), for a lock taken at once and released
    // meanwhile by another thread (a Lock may be): it raises what __exit__
    // would. Null when it raised.
    static Ref release_by_method(PyObject* lock);
    // exit() of a lock that refused the release at once.
    static void release_refused(PyObject* lock);
    // The release as the guard goes before exit().
    void release_unwinding();

    PyObject* taken_ = nullptr;  // taken at once; held by the caller's reference
    std::optional<With> with_;
};

// The text "%s() got multiple values for keyword argument '%U'" and friends,
// in one place for every caller that reports them.
[[noreturn]] void raise_multiple_values(const char* function, PyObject* key);

}  // namespace lm
