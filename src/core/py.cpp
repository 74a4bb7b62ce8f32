/*
 * Wraps the CPython C API for native code that acts like Python: attribute lookup, vectorcalls,
 * imports, exception chaining and the with statement. A failed operation normally leaves as a C++
 * exception with the Python error still set, so callers need no checks after each step. Names and
 * imports resolve through one borrowed namespace pointer, which has to be set first for builtins
 * and import hooks to be found. Lookups that end at classes which cannot change are kept for
 * reuse, by Field and Method in their own members and by With in a table shared by its instances.
 */
#include "core/state.hpp"
#include "core/py.hpp"

#include "core/flow.hpp"
#include "core/interpreter.hpp"

#include <exception>
#include <utility>
#include <vector>

namespace lm {

namespace detail {
std::atomic<bool> g_interpreter_exiting{false};
}

// The thread is recorded before the flag goes up, so the calling thread does not see the flag set
// without that record. The relaxed store publishes only the flag itself: a reader on another
// thread may not infer from it that other writes are visible.
void mark_interpreter_exiting() noexcept {
    remember_exiting_thread();
    detail::g_interpreter_exiting.store(true, std::memory_order_relaxed);
}

namespace {
// The module namespace, borrowed: the module object owns it.
struct Namespace {
    PyObject* dict = nullptr;
};
// Returns a reference to the stored pointer, so the same accessor serves for reading and for
// assignment in set_module_namespace().
PyObject*& namespace_dict() { return process_state<Namespace>().dict; }
// Counts positional and keyword values together. The stacks have one slot more, for `self` or the
// object of a method call.
constexpr std::size_t kMaxCallArgs = 16;
}  // namespace

// `out` is written only on success, so a caller may test it afterwards to learn whether the
// attribute was found. An error other than AttributeError is thrown, not reported as absence.
bool optional_attr(PyObject* obj, PyObject* name, Ref& out) {
    PyObject* value = PyObject_GetAttr(obj, name);
    if (value != nullptr) {
        out = Ref::steal(value);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        raise_current();
    }
    PyErr_Clear();
    return false;
}

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    // Held while its dicts are searched: a key's __eq__ could replace it.
    const Ref mro = type_mro(type);
    if (!mro) {
        return nullptr;  // not ready: nothing to find yet
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(mro.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Owned for this round of the loop, so the dict outlives any code a key comparison runs.
        const Ref dict = type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i)));
        if (!dict) {
            continue;
        }
        if (PyObject* value = namespace_item(dict.get(), name)) {
            return value;  // the class holds its namespace, and the namespace the value
        }
        // A null item means either a missing key or a failed comparison; only the error indicator
        // tells them apart. Without this test the search would go on to the next class with an
        // error set.
        if (PyErr_Occurred()) {
            raise_current();
        }
    }
    return nullptr;
}

namespace {

// Whether no attribute lookup on the class can ever answer differently: it
// and every class of its MRO are immutable.
bool fixed_class(PyTypeObject* type) {
    const Ref mro = type_mro(type);
    if (!mro || !PyTuple_Check(mro.get())) {
        return false;
    }
    // The bases are checked too, because an immutable class still inherits from its MRO: setting
    // an attribute on one mutable base would change what the lookup finds.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.get()); ++i) {
        if (!PyType_HasFeature(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i)),
                               Py_TPFLAGS_IMMUTABLETYPE)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The old descriptor is dropped first, so a failed take() leaves the Field empty. Generic
// attribute access is required because a class with its own lookup could answer differently.
// Member and getset descriptors are data descriptors, which take precedence over an instance's
// __dict__, so reading through them gives what the full lookup would.
bool Field::take(PyTypeObject* type, const char* name) {
    descriptor_.reset();
    if (!fixed_class(type) || type_getattro(type) != PyObject_GenericGetAttr) {
        return false;
    }
    PyObject* found = type_lookup(type, intern_literal(name));
    if (found == nullptr ||
        (Py_TYPE(found) != &PyMemberDescr_Type && Py_TYPE(found) != &PyGetSetDescr_Type)) {
        return false;
    }
    descriptor_ = Ref::retain(found);
    type_ = type;
    return true;
}

// Works like Field::take(), but a method descriptor is not a data descriptor: an entry of the same
// name in an instance's __dict__ would win over it. That is why the caller must know that the
// instance has none. Class methods and slot wrappers have other descriptor types and are refused.
bool Method::take(PyTypeObject* type, const char* name) {
    method_.reset();
    if (!fixed_class(type) || type_getattro(type) != PyObject_GenericGetAttr) {
        return false;
    }
    PyObject* found = type_lookup(type, intern_literal(name));
    if (found == nullptr || Py_TYPE(found) != &PyMethodDescr_Type) {
        return false;
    }
    method_ = Ref::retain(found);
    type_ = type;
    return true;
}

// ---- calls -----------------------------------------------------------------

namespace {

// Lays out a vectorcall: the positional arguments from stack[first] on,
// then the keyword values; returns the keyword names tuple (or null).
Ref lay_out(PyObject** stack, std::size_t first, std::initializer_list<PyObject*> positional,
            std::initializer_list<Kw> keywords) {
    // With first = 1, sixteen values fill slots 1 to 16 and pass (1 + 16 = 17); a seventeenth
    // gives 18 and raises before anything is written past the caller's array.
    if (first + positional.size() + keywords.size() > kMaxCallArgs + 1) {
        raise(PyExc_SystemError, "too many arguments for a native call");
    }
    std::size_t n = first;
    for (PyObject* arg : positional) {
        // Stored without a new reference: the caller's arguments must stay alive until the call
        // returns.
        stack[n++] = arg;
    }
    Ref kwnames;
    // Without keywords the names stay null, which vectorcall takes as "no keyword arguments".
    if (keywords.size() != 0) {
        kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
        Py_ssize_t i = 0;
        for (const Kw& kw : keywords) {
            // PyTuple_SET_ITEM steals a reference, so the borrowed name is retained and that
            // reference handed over. Names and values advance together, since vectorcall pairs
            // them by position.
            PyTuple_SET_ITEM(kwnames.get(), i++, Ref::retain(kw.name).release());
            stack[n++] = kw.value;
        }
    }
    return kwnames;
}

}  // namespace

Ref call(PyObject* callable, std::initializer_list<PyObject*> positional,
         std::initializer_list<Kw> keywords) {
    // Slot 0 stays free so that the callee may prepend `self` in place
    // (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject* stack[kMaxCallArgs + 1];
    Ref kwnames = lay_out(stack, 1, positional, keywords);
    // The count covers positional arguments only; the callee learns the number of keyword values
    // from kwnames. For two positionals a, b and one keyword k=v the stack is [free, a, b, v], the
    // count 2 and the names ("k",).
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                          positional.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.get()));
}

Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> positional,
                std::initializer_list<Kw> keywords) {
    PyObject* stack[kMaxCallArgs + 1];
    stack[0] = obj;
    Ref kwnames = lay_out(stack, 1, positional, keywords);
    // Here the object counts as the first argument, hence the 1 +. The offset flag is not passed,
    // because no spare slot lies before stack[0].
    return Ref::steal(PyObject_VectorcallMethod(name, stack, 1 + positional.size(), kwnames.get()));
}

Ref call_dict(PyObject* callable, std::initializer_list<PyObject*> leading, PyObject* more,
              PyObject* keywords) {
    const std::size_t nmore = more == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(more));
    const std::size_t nargs = leading.size() + nmore;
    // Slot 0 stays free so that a bound method may put `self` in place.
    PyObject* inline_stack[kMaxCallArgs + 1];
    std::vector<PyObject*> heap_stack;
    PyObject** stack = inline_stack;
    // Longer argument lists move to the heap, again with slot 0 spare. Two leading arguments and a
    // tuple of 20 give nargs = 22, so 23 slots are made and 1 to 22 are filled.
    if (nargs > kMaxCallArgs) {
        heap_stack.resize(nargs + 1);
        stack = heap_stack.data();
    }
    std::size_t n = 1;
    for (PyObject* arg : leading) {
        stack[n++] = arg;
    }
    for (std::size_t i = 0; i < nmore; ++i) {
        stack[n++] = PyTuple_GET_ITEM(more, static_cast<Py_ssize_t>(i));
    }
    return vectorcall_dict(callable, stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords);
}

Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) {
    // Declared outside the branch so that the substitute tuple lives until the call is over;
    // PyObject_Call needs a real tuple, while its kwargs may be null.
    Ref empty;
    if (args == nullptr) {
        empty = Ref::steal(PyTuple_New(0));
        args = empty.get();
    }
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

// ---- values ----------------------------------------------------------------

bool compare_objects(PyObject* a, PyObject* b, int op) {
    // Two ints that fit a C long.
    if (PyLong_CheckExact(a) && PyLong_CheckExact(b)) {
        int overflow_a = 0, overflow_b = 0;
        const long x = PyLong_AsLongAndOverflow(a, &overflow_a);
        const long y = PyLong_AsLongAndOverflow(b, &overflow_b);
        // -1 is both a valid value and the error result, so it counts as an error only when one is
        // set. An int such as 2**70 sets its overflow flag and is left to the general comparison
        // below.
        if (overflow_a == 0 && overflow_b == 0 && !(x == -1 && PyErr_Occurred()) &&
            !(y == -1 && PyErr_Occurred())) {
            return compared(x, y, op);
        }
    }
    // PyObject_RichCompareBool settles Py_EQ and Py_NE by identity when both operands are the same
    // object, without calling its __eq__ or __ne__.
    return check(PyObject_RichCompareBool(a, b, op)) != 0;
}

Ref format(PyObject* obj) {
    // Only an exact str is returned as it is: a subclass may define its own __format__, which must
    // then run.
    if (PyUnicode_CheckExact(obj)) {
        return Ref::retain(obj);
    }
    return Ref::steal(PyObject_Format(obj, nullptr));
}

Ref concat(std::initializer_list<PyObject*> parts) {
    Ref list = Ref::steal(PyList_New(0));
    for (PyObject* part : parts) {
        check(PyList_Append(list.get(), part));
    }
    // A single join avoids an intermediate str for each part. A part that is not a str makes it
    // raise TypeError.
    return Ref::steal(PyUnicode_Join(LM_TEXT(""), list.get()));
}

Ref make_tuple(std::initializer_list<PyObject*> items) {
    Ref tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        PyTuple_SET_ITEM(tuple.get(), i++, Ref::retain(item).release());
    }
    return tuple;
}

// ---- the module namespace and imports ---------------------------------------

PyObject* module_namespace() { return namespace_dict(); }
// Takes no reference, so the namespace must outlive its use here or be replaced by another call.
void set_module_namespace(PyObject* ns) { namespace_dict() = ns; }

namespace {

// The builtins of the module namespace: a dict, or a module whose
// attributes are the builtins. Borrowed; null when there is none.
PyObject* module_builtins() {
    if (namespace_dict() == nullptr) {
        return nullptr;
    }
    return dict_item(namespace_dict(), LM_TEXT("__builtins__"));
}

bool builtin_lookup(PyObject* name, Ref& out) {
    PyObject* builtins = module_builtins();
    if (builtins == nullptr) {
        return false;
    }
    // Keeps the builtins alive during the lookup, which can run Python code that rebinds
    // __builtins__ in the namespace.
    Ref holder = Ref::retain(builtins);
    if (PyDict_Check(builtins)) {
        if (PyObject* value = dict_item(builtins, name)) {
            out = Ref::retain(value);
            return true;
        }
        return false;
    }
    return optional_attr(builtins, name, out);
}

// __import__(name, globals, None, fromlist, 0), like IMPORT_NAME.
Ref import_name(PyObject* name, PyObject* fromlist) {
    Ref import_func;
    if (!builtin_lookup(LM_TEXT("__import__"), import_func)) {
        // A namespace without __import__ is an error, as for an import statement. With no
        // namespace at all there is no hook to honour, and the import goes straight to the C API.
        if (namespace_dict() != nullptr) {
            raise(PyExc_ImportError, "__import__ not found");
        }
        return Ref::steal(PyImport_ImportModuleLevelObject(name, nullptr, nullptr, fromlist, 0));
    }
    Ref level = integer(0);
    return call(import_func.get(), {name, namespace_dict() != nullptr ? namespace_dict() : Py_None, Py_None,
                                    fromlist != nullptr ? fromlist : Py_None, level.get()});
}

}  // namespace

Ref module_global(PyObject* name) {
    if (namespace_dict() != nullptr) {
        if (PyObject* value = dict_item(namespace_dict(), name)) {
            // Returned as an owned reference, so rebinding the name while the caller still uses
            // the value cannot free it.
            return Ref::retain(value);
        }
        Ref found;
        if (builtin_lookup(name, found)) {
            return found;
        }
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    raise_current();
}

Ref import_module(const char* dotted) {
    Ref name = text(dotted);
    // The null fromlist reaches __import__ as None, which makes it return the top-level package:
    // "xml.dom" gives xml. With a non-empty fromlist, as in import_module_from(), the result is
    // xml.dom itself.
    return import_name(name.get(), nullptr);
}

Ref import_module_from(const char* module, std::initializer_list<const char*> fromlist) {
    Ref module_name = text(module);
    Ref names_tuple = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(fromlist.size())));
    Py_ssize_t i = 0;
    for (const char* item : fromlist) {
        // If text() throws here, the remaining slots are still null, which the tuple's
        // deallocation accepts.
        PyTuple_SET_ITEM(names_tuple.get(), i++, text(item).release());
    }
    return import_name(module_name.get(), names_tuple.get());
}

Ref attr_from(PyObject* module, const char* name) {
    Ref attr = text(name);
    Ref value;
    if (optional_attr(module, attr.get(), value)) {
        return value;
    }
    // A submodule that is being imported may not be an attribute yet.
    Ref package;
    if (optional_attr(module, LM_TEXT("__name__"), package) && PyUnicode_Check(package.get())) {
        // For module "pkg" and name "sub" this looks up "pkg.sub" in sys.modules, where a
        // submodule is entered before its import has finished and before it is bound on its
        // package.
        Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), attr.get()));
        if (PyObject* found = dict_item(PyImport_GetModuleDict(), full.get())) {
            return Ref::retain(found);
        }
    }
    Ref shown = package && PyUnicode_Check(package.get()) ? package : text("<unknown module name>");
    Ref path;
    Ref message;
    if (optional_attr(module, LM_TEXT("__file__"), path) && PyUnicode_Check(path.get())) {
        message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", attr.get(),
                                                  shown.get(), path.get()));
    } else {
        message = Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                                  attr.get(), shown.get()));
        // __file__ may exist without being a str, for instance None; dropping it keeps such a
        // value out of the ImportError's path.
        path.reset();
    }
    PyErr_SetImportError(message.get(), package ? package.get() : nullptr, path.get());
    raise_current();
}

Ref import_from(const char* module, const char* name) {
    Ref mod = import_module_from(module, {name});
    return attr_from(mod.get(), name);
}

// ---- exceptions --------------------------------------------------------------

void chain_exceptions(Ref pending) {
    // Merges a saved exception with whatever was raised since. Without a newer error the saved one
    // becomes current again; otherwise the newer one stays current and the saved one becomes its
    // __context__.
    if (!pending) {
        return;
    }
    if (!PyErr_Occurred()) {
        set_raised_exception(std::move(pending));
        return;
    }
    Ref raised = take_raised_exception();
    // Code may have raised the very same object again; making it its own context would create a
    // cycle.
    if (raised.get() != pending.get()) {
        PyException_SetContext(raised.get(), pending.release());  // takes the reference
    }
    set_raised_exception(std::move(raised));
}

namespace {

// A function of a class that binding to an instance would only put the
// instance in front of the arguments of.
bool binds_plainly(PyObject* attr) {
    return attr != nullptr && (Py_TYPE(attr) == &PyMethodDescr_Type || is_python_function(attr));
}

}  // namespace

namespace {

// The __enter__ and __exit__ of classes that cannot change (a lock's, a
// file's), found once per class.
struct ManagerClass {
    Ref type;  // held, so that no other class takes its address
    Ref enter, exit;
};
struct ManagerClasses : RoundRobin<ManagerClass, 4> {};

}  // namespace

// The count of C++ exceptions in flight is taken at entry for the destructor to compare with. Each
// path below finds __exit__ before calling __enter__, so a manager lacking either fails before it
// is entered. If __enter__ raises, the constructor throws and the destructor does not run, so
// __exit__ is not called, as in Python.
With::With(PyObject* manager) : uncaught_(std::uncaught_exceptions()) {
    Ref type = Ref::retain(reinterpret_cast<PyObject*>(Py_TYPE(manager)));
    // Only classes that cannot change are remembered, so a class found
    // here needs no further check.
    ManagerClasses& known = process_state<ManagerClasses>();
    if (const ManagerClass* m = known.find([&](ManagerClass& c) { return c.type.get() == type.get(); })) {
        // Both functions are copied out of the table before the call, because __enter__ may run
        // code that enters other managers and replaces this entry.
        exit_ = m->exit;
        manager_ = Ref::retain(manager);
        Ref enter = m->enter;
        call(enter.get(), {manager});
        return;
    }
    const bool fixed = fixed_class(Py_TYPE(manager));
    PyObject* plain_enter = type_lookup(Py_TYPE(manager), LM_TEXT("__enter__"));
    PyObject* plain_exit = type_lookup(Py_TYPE(manager), LM_TEXT("__exit__"));
    if (binds_plainly(plain_enter) && binds_plainly(plain_exit)) {
        // The common manager (a lock, a file): called unbound, with no
        // bound method made for either.
        Ref enter = Ref::retain(plain_enter);
        exit_ = Ref::retain(plain_exit);
        manager_ = Ref::retain(manager);
        // A class that can change takes this path as well, but is looked up afresh each time,
        // since its methods could be reassigned between two uses.
        if (fixed) {
            known.replace() = ManagerClass{type, enter, exit_};
        }
        call(enter.get(), {manager});
        return;
    }
    Ref enter = getattr(type.get(), LM_TEXT("__enter__"));
    Ref exit = getattr(type.get(), LM_TEXT("__exit__"));
    // The bound method already carries the manager. manager_ therefore stays empty, which tells
    // call_exit() not to pass it again.
    exit_ = Ref::steal(new_bound_method(exit.get(), manager));
    call(enter.get(), {manager});
}

void With::exit() {
    // Set before the call: if __exit__ raises, the destructor that follows must not call it a
    // second time.
    exited_ = true;
    if (!call_exit(Py_None, Py_None, Py_None)) {
        raise_current();
    }
}

With::~With() noexcept(false) {
    if (exited_ || exiting_without_gil()) {
        return;  // exited, or the thread is being torn down: leave the manager alone
    }
    // Comparing with the count at entry, not with zero, matters for a guard made while another
    // exception is already unwinding. If it started at 1 and the count is still 1, its block ended
    // normally; 2 means that an exception is leaving this block.
    if (std::uncaught_exceptions() > uncaught_) {
        // Unwinding: hand __exit__ the active exception, as `with` does. A
        // failing __exit__ leaves its own error set, which then propagates.
        Ref exception = take_raised_exception();
        // A C++ exception may be unwinding with no Python error set; __exit__ then receives None
        // for all three arguments.
        PyObject* type = exception ? reinterpret_cast<PyObject*>(Py_TYPE(exception.get())) : Py_None;
        Ref traceback = exception ? Ref::maybe(PyException_GetTraceback(exception.get())) : Ref{};
        Ref result = call_exit(type, exception ? exception.get() : Py_None,
                               traceback ? traceback.get() : Py_None);
        // Only failure is tested, not the truth of the result: a true return from __exit__ does
        // not suppress the exception here, since the C++ unwinding goes on regardless. Nothing is
        // thrown on this path, because a second exception leaving a destructor during unwinding
        // would terminate the process.
        if (result) {
            set_raised_exception(std::move(exception));
        }
        return;
    }
    if (!call_exit(Py_None, Py_None, Py_None)) {
        raise_current();
    }
}

Ref With::call_exit(PyObject* type, PyObject* value, PyObject* traceback) {
    // One array serves both forms: an unbound function gets all four entries, a bound method the
    // last three. Failure comes back as a null Ref instead of a throw, so the destructor can use
    // this while unwinding.
    PyObject* args[4] = {manager_.get(), type, value, traceback};
    if (manager_) {
        return Ref::maybe(PyObject_Vectorcall(exit_.get(), args, 4, nullptr));
    }
    return Ref::maybe(PyObject_Vectorcall(exit_.get(), args + 1, 3, nullptr));
}

// If __enter__ raises, emplace() leaves the optional empty, so no __exit__ follows.
void WithLock::enter(PyObject* lock) { with_.emplace(lock); }

Ref WithLock::release_by_method(PyObject* lock) {
    return Ref::maybe(PyObject_CallMethodObjArgs(lock, LM_TEXT("release"), nullptr));
}

void WithLock::release_refused(PyObject* lock) {
    if (!release_by_method(lock)) {
        raise_current();
    }
}

void WithLock::release_unwinding() {
    // Before exit(): an exception is propagating.
    if (exiting_without_gil() || release_lock_at_once(taken_)) {
        return;
    }
    // The active error is set aside because Python code must not be called with one set. It is put
    // back only if release() succeeds; otherwise the error of release() stays set. Either way
    // nothing is thrown during the unwinding.
    Ref pending = take_raised_exception();
    if (release_by_method(taken_)) {
        set_raised_exception(std::move(pending));
    }
}

[[noreturn]] void raise_multiple_values(const char* function, PyObject* key) {
    // %U accepts only a str, so the key must be one.
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", function,
                 key);
    raise_current();
}

}  // namespace lm
