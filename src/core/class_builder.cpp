/*
 * Carries out a class statement through the C API: the bases are resolved, a metaclass is chosen
 * from the result, its namespace is filled, and the metaclass is called with name, bases and
 * namespace. The order matters, since the metaclass depends on the resolved bases and type.__new__
 * copies the namespace, so entries added to it later would not reach the class. A class cell
 * shared by the methods that use super() ties them to the finished class and is checked last.
 */
#include "core/class_builder.hpp"

#include "core/py.hpp"

namespace lm {

namespace {

// types.resolve_bases: a base that is not a class may stand in for others.
Ref resolve_bases(PyObject* bases, bool& changed) {
    changed = false;
    Ref result = Ref::steal(PyList_New(0));
    const Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        Ref entries;
        // A real class is kept even if it has the hook. The hook gets the whole original tuple,
        // and its answer is spliced in place: (A, g) with g answering (B, C) becomes (A, B, C),
        // and an empty answer drops g.
        if (!PyType_Check(base) && optional_attr(base, LM_TEXT("__mro_entries__"), entries)) {
            Ref replacement = call(entries.get(), {bases});
            if (!PyTuple_Check(replacement.get())) {
                raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
            }
            changed = true;
            const Py_ssize_t m = PyTuple_GET_SIZE(replacement.get());
            for (Py_ssize_t j = 0; j < m; ++j) {
                check(PyList_Append(result.get(), PyTuple_GET_ITEM(replacement.get(), j)));
            }
        } else {
            check(PyList_Append(result.get(), base));
        }
    }
    return Ref::steal(PyList_AsTuple(result.get()));
}

// The most derived metaclass among the bases' types (type without bases).
Ref calculate_metaclass(PyObject* bases) {
    PyTypeObject* winner = &PyType_Type;
    const Py_ssize_t n = PyTuple_GET_SIZE(bases);
    if (n > 0) {
        winner = Py_TYPE(PyTuple_GET_ITEM(bases, 0));
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The winner only moves to a more derived type. With base types type and M, a subclass of
        // type, the winner goes from type to M; two metaclasses where neither derives from the
        // other end in the error below.
        if (PyType_IsSubtype(winner, candidate)) {
            continue;
        }
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    return Ref::retain(reinterpret_cast<PyObject*>(winner));
}

}  // namespace

Ref build_class(const char* name, std::initializer_list<PyObject*> bases_list, const char* doc,
                std::span<const MethodDef> methods) {
    Ref orig_bases = make_tuple(bases_list);
    bool bases_changed = false;
    Ref bases = resolve_bases(orig_bases.get(), bases_changed);
    Ref meta = calculate_metaclass(bases.get());
    Ref class_name = Ref::steal(PyUnicode_FromString(name));

    Ref ns;
    Ref prepare;
    if (optional_attr(meta.get(), LM_TEXT("__prepare__"), prepare)) {
        ns = call(prepare.get(), {class_name.get(), bases.get()});
    } else {
        ns = Ref::steal(PyDict_New());
    }
    // The namespace may be any mapping that __prepare__ returned, so the entries go in through
    // PyObject_SetItem and not the dict-only calls.
    check(PyObject_SetItem(ns.get(), LM_TEXT("__module__"), LM_TEXT("loggerModule")));
    check(PyObject_SetItem(ns.get(), LM_TEXT("__qualname__"), class_name.get()));
    if (doc != nullptr) {
        Ref doc_text = text(doc);
        check(PyObject_SetItem(ns.get(), LM_TEXT("__doc__"), doc_text.get()));
    }

    Ref cell;
    for (const MethodDef& method : methods) {
        // One cell serves all methods that use super(), and it must exist before the first
        // function is made. It stays empty until the metaclass call.
        if (method.uses_super && !cell) {
            cell = new_cell();
        }
    }
    for (const MethodDef& method : methods) {
        Ref qualname = Ref::steal(PyUnicode_FromFormat("%s.%s", name, method.spec->name));
        Ref defaults = method.defaults != nullptr ? method.defaults() : Ref();
        Ref function = make_function(*method.spec, qualname.get(), defaults.get(), nullptr,
                                     method.uses_super ? cell.get() : nullptr);
        Ref key = Ref::steal(PyUnicode_InternFromString(method.spec->name));
        check(PyObject_SetItem(ns.get(), key.get(), function.get()));
    }
    if (cell) {
        // type.__new__ takes this entry out of the namespace and stores the new class in the cell.
        check(PyObject_SetItem(ns.get(), LM_TEXT("__classcell__"), cell.get()));
    }
    if (bases_changed) {
        check(PyObject_SetItem(ns.get(), LM_TEXT("__orig_bases__"), orig_bases.get()));
    }

    Ref cls = call(meta.get(), {class_name.get(), bases.get(), ns.get()});
    // As a class statement does, only a class result is checked against
    // the cell.
    if (cell && PyType_Check(cls.get())) {
        PyObject* filled = cell_contents(cell.get());
        // An empty cell means the entry never reached type.__new__, for example because a
        // metaclass passed on a namespace without it; super() in the methods could not work then.
        if (filled == nullptr) {
            PyErr_Format(PyExc_RuntimeError,
                         "__class__ not set defining %.200R as %.200R. Was __classcell__ "
                         "propagated to type.__new__?",
                         class_name.get(), cls.get());
            raise_current();
        }
        // The metaclass may also return a class other than the one that filled the cell, and
        // super() would then start from the wrong class.
        if (filled != cls.get()) {
            PyErr_Format(PyExc_TypeError, "__class__ set to %.200R defining %.200R as %.200R",
                         filled, class_name.get(), cls.get());
            raise_current();
        }
    }
    return cls;
}

}  // namespace lm
