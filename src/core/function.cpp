// The function type: creation, vectorcall, descriptor binding, attributes.
#include <cstddef>
#include <cstring>

#include "core/state.hpp"
#include "core/error.hpp"
#include "core/function_object.hpp"
#include "core/interpreter.hpp"
#include "core/py.hpp"
#include "core/recursion.hpp"

namespace lm {

namespace {

// The function type, owned for the life of the process.
struct FunctionType {
    PyTypeObject* type = nullptr;
};
PyTypeObject*& function_type() { return process_state<FunctionType>().type; }

// Binds the caller's arguments to the parameters, then runs the spec's body, both inside entry().
// `bound` borrows the arguments from the caller, so it must not outlive the call.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    return entry([&]() -> PyObject* {
        FunctionObject* fn = as_function(self);
        NativeLevel level;
        Args bound;
        // nargsf may carry PY_VECTORCALL_ARGUMENTS_OFFSET in its top bit; PyVectorcall_NARGS masks
        // it off, leaving the positional count.
        Binder::bind(fn, args, PyVectorcall_NARGS(nargsf), kwnames, bound);
        return fn->spec->impl(bound).release();
    });
}

// A Python function binds to an instance; on the class it is itself.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    // The bound method puts obj in front of the arguments, so it lands in slot 0, which
    // Args::self() reads.
    return new_bound_method(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// An instance of a heap type owns a reference to its type, hence the visit to it. name, qualname,
// module and param_names hold strings, which form no cycles; a new field that can hold any object
// belongs both here and in function_clear().
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fn = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(fn->doc);
    Py_VISIT(fn->defaults);
    Py_VISIT(fn->closure);
    Py_VISIT(fn->class_cell);
    Py_VISIT(fn->dict);
    return 0;
}

// Breaks reference cycles, and also does part of the release for function_dealloc(). The strings
// are left alone, so function_repr() and get_signature() still work on a cleared function.
int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    Py_CLEAR(fn->doc);
    Py_CLEAR(fn->defaults);
    // A function that the garbage collector has cleared may still be
    // called (from a finalizer): without its defaults, every parameter is
    // required, as for a Python function whose __defaults__ were dropped.
    fn->ndefaults = 0;
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->class_cell);
    Py_CLEAR(fn->dict);
    return 0;
}

void function_dealloc(PyObject* self) {
    FunctionObject* fn = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    // Comes first, so that the collector cannot traverse an object whose fields are being
    // released.
    PyObject_GC_UnTrack(self);
    if (fn->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    Py_CLEAR(fn->module);
    Py_CLEAR(fn->param_names);
    type_free(type)(self);
    // Gives back the reference to the heap type that PyObject_GC_New took for this instance; the
    // type must last until its tp_free has run.
    Py_DECREF(type);
}

// ---- attributes --------------------------------------------------------------

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) {
    PyObject* doc = as_function(self)->doc;
    return Py_NewRef(doc != nullptr ? doc : Py_None);
}
PyObject* get_defaults(PyObject* self, void*) {
    PyObject* defaults = as_function(self)->defaults;
    return Py_NewRef(defaults != nullptr ? defaults : Py_None);
}
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

// inspect.Signature built from the FunctionSpec, with the defaults of this object.
PyObject* get_signature(PyObject* self, void*) {
    return entry([&]() -> PyObject* {
        FunctionObject* fn = as_function(self);
        Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
        Ref parameter = getattr(inspect.get(), LM_TEXT("Parameter"));
        Ref positional_or_keyword = getattr(parameter.get(), LM_TEXT("POSITIONAL_OR_KEYWORD"));
        Ref params = Ref::steal(PyList_New(0));
        // Defaults belong to the last parameters: with 4 parameters and 1 default, required is 3,
        // and parameter 3 takes defaults[0]. After function_clear() ndefaults is 0, so the null
        // defaults are not indexed.
        const Py_ssize_t required = fn->nparams - fn->ndefaults;
        for (Py_ssize_t i = 0; i < fn->nparams; ++i) {
            PyObject* name = PyTuple_GET_ITEM(fn->param_names, i);
            Ref p = i < required
                        ? call(parameter.get(), {name, positional_or_keyword.get()})
                        : call(parameter.get(), {name, positional_or_keyword.get()},
                               {{LM_TEXT("default"), PyTuple_GET_ITEM(fn->defaults, i - required)}});
            check(PyList_Append(params.get(), p.get()));
        }
        // Signature checks the order of kinds, so *args follows the named parameters and **kwargs
        // comes last.
        const struct {
            const char* name;
            const char* kind;
        } variadic[] = {{fn->spec->varargs, "VAR_POSITIONAL"}, {fn->spec->varkw, "VAR_KEYWORD"}};
        for (const auto& v : variadic) {
            if (v.name == nullptr) {
                continue;
            }
            Ref name = text(v.name);
            Ref kind_name = text(v.kind);
            Ref kind = getattr(parameter.get(), kind_name.get());
            Ref p = call(parameter.get(), {name.get(), kind.get()});
            check(PyList_Append(params.get(), p.get()));
        }
        Ref signature = getattr(inspect.get(), LM_TEXT("Signature"));
        return call(signature.get(), {params.get()}).release();
    });
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec takes the three offset entries as the type's vectorcall, dict and weak reference
// offsets. Without them the vectorcall flag would have no field to read, and functions could hold
// neither attributes nor weak references.
PyMemberDef function_members[] = {
    {"__module__", LM_MEMBER_OBJECT, offsetof(FunctionObject, module), LM_MEMBER_READONLY,
     nullptr},
    {"__vectorcalloffset__", LM_MEMBER_SSIZE, offsetof(FunctionObject, vectorcall),
     LM_MEMBER_READONLY, nullptr},
    {"__dictoffset__", LM_MEMBER_SSIZE, offsetof(FunctionObject, dict), LM_MEMBER_READONLY,
     nullptr},
    {"__weaklistoffset__", LM_MEMBER_SSIZE, offsetof(FunctionObject, weakreflist),
     LM_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// The exact type test comes before the spec is read because as_function() casts without checking.
// Specs are compared by address, so an equal copy of a spec does not match.
bool made_from(PyObject* obj, const FunctionSpec& spec) {
    return obj != nullptr && function_type() != nullptr && Py_TYPE(obj) == function_type() &&
           as_function(obj)->spec == &spec;
}

void init_function_type() {
    if (function_type() != nullptr) {
        return;
    }
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
        {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
        {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
        {Py_tp_getset, function_getset},
        {Py_tp_members, function_members},
        {0, nullptr},
    };
    // METHOD_DESCRIPTOR lets the interpreter call obj.f(1) as f(obj, 1) without
    // function_descr_get(), which must therefore bind in the same way. Without the BASETYPE flag
    // there are no subclasses, so the exact type test in made_from() misses none.
    PyType_Spec spec = {
        "loggerModule.function",
        static_cast<int>(sizeof(FunctionObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
            Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
            Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    function_type() = reinterpret_cast<PyTypeObject*>(Ref::steal(PyType_FromSpec(&spec)).release());
}

// The function keeps a pointer to spec, which must outlive it, and takes its own references to the
// objects passed in. defaults must be a tuple, as its size is read unchecked.
Ref make_function(const FunctionSpec& spec, PyObject* qualname, PyObject* defaults,
                  PyObject* closure, PyObject* class_cell) {
    const Py_ssize_t nparams = static_cast<Py_ssize_t>(spec.params.size());
    const Py_ssize_t ndefaults = defaults != nullptr ? PyTuple_GET_SIZE(defaults) : 0;
    // Args has 12 slots, so a 13th parameter would run past them; more defaults than parameters
    // would make `required` negative in get_signature().
    if (nparams > Args::kMaxParams || ndefaults > nparams) {
        raise(PyExc_SystemError, "bad function spec");
    }
    Ref param_names = Ref::steal(PyTuple_New(nparams));
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        PyTuple_SET_ITEM(param_names.get(), i, Ref::steal(PyUnicode_InternFromString(spec.params[i])).release());
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    Ref doc = spec.doc != nullptr ? text(spec.doc) : none();

    Ref obj = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, function_type())));
    FunctionObject* fn = as_function(obj.get());
    // Every field null before anything else can fail: dealloc then finds
    // nothing to release rather than garbage.
    std::memset(reinterpret_cast<char*>(fn) + sizeof(PyObject), 0,
                sizeof(FunctionObject) - sizeof(PyObject));
    fn->vectorcall = function_vectorcall;
    fn->spec = &spec;
    fn->name = name.release();
    fn->qualname = Ref::retain(qualname).release();
    fn->module = Ref::retain(LM_TEXT("loggerModule")).release();
    fn->doc = doc.release();
    fn->defaults = defaults != nullptr ? Ref::retain(defaults).release() : nullptr;
    fn->closure = closure != nullptr ? Ref::retain(closure).release() : nullptr;
    fn->class_cell = class_cell != nullptr ? Ref::retain(class_cell).release() : nullptr;
    fn->param_names = param_names.release();
    fn->dict = nullptr;
    fn->weakreflist = nullptr;
    fn->nparams = nparams;
    fn->ndefaults = ndefaults;
    // Comes last, because the collector may traverse the object from here on and every field is
    // now set.
    PyObject_GC_Track(obj.get());
    return obj;
}

// ---- Args ----------------------------------------------------------------------

PyObject* Args::listed_keywords_dict() const {
    Ref dict = Ref::steal(PyDict_New());
    for (int i = 0; i < extra_count_; ++i) {
        check(PyDict_SetItem(dict.get(), extra_names_[i], extra_values_[i]));
    }
    // Stored only when complete: a failed insertion leaves varkw_ empty rather than partly filled.
    // Later calls get this same dict, including changes the body made to it.
    varkw_ = std::move(dict);
    return varkw_.get();
}

// For a function with one parameter and *args, called as f(1, 2, 3), extra_size_ is 2 and the
// tuple is (2, 3). It is made once and owned by these Args, so the returned pointer is borrowed.
PyObject* Args::varargs_or_null() const {
    if (!varargs_ && extra_size_ > 0) {
        const auto size = static_cast<Py_ssize_t>(extra_size_);
        Ref tuple = Ref::steal(PyTuple_New(size));
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyTuple_SET_ITEM(tuple.get(), i, Ref::retain(extra_items_[i]).release());
        }
        varargs_ = std::move(tuple);
    }
    return varargs_.get();
}

PyObject* Args::varargs() {
    if (PyObject* given = varargs_or_null()) {
        return given;
    }
    // Kept apart from varargs_, so that varargs_or_null() still answers null for a call without
    // extra arguments.
    if (!empty_args_) {
        empty_args_ = Ref::steal(PyTuple_New(0));
    }
    return empty_args_.get();
}

PyObject* Args::closure() const {
    PyObject* closure = as_function(function_)->closure;
    if (closure == nullptr) {
        // Never set, or dropped by the garbage collector: like a free
        // variable without a value.
        raise(PyExc_NameError,
              "cannot access free variable where it is not associated with a value in "
              "enclosing scope");
    }
    return closure;
}

PyObject* Args::defining_class() const {
    // A missing cell and an empty one end in the same error. The class returned is borrowed from
    // the cell.
    PyObject* cell = as_function(function_)->class_cell;
    PyObject* klass = cell != nullptr ? cell_contents(cell) : nullptr;
    if (klass == nullptr) {
        raise(PyExc_RuntimeError, "super(): empty __class__ cell");
    }
    return klass;
}

// Zero-argument super() finds the class and self in the calling Python frame, which a native
// function does not have, so both are passed explicitly. self is slot 0: the spec's first
// parameter must be the instance.
Ref super_of(const Args& args) {
    return call(reinterpret_cast<PyObject*>(&PySuper_Type), {args.defining_class(), args.self()});
}

namespace {

LM_PARAMS(SecondItemParams, x);

// Works on anything that can be indexed by 1, not just tuples: ("a", 3) gives 3. The temporary
// integer lives until the full expression ends, past the lookup.
Ref second_item(Args& args) {
    return Ref::steal(PyObject_GetItem(args[SecondItemParams::x], integer(1).get()));
}

}  // namespace

const FunctionSpec kSecondItem{"<lambda>", nullptr, SecondItemParams::names, nullptr, nullptr,
                               second_item};

}  // namespace lm
