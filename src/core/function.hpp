// The module's one function type.
//
// Every function and method of the module is an instance of this type: a
// vectorcall callable that binds its arguments like a Python function with
// the signature of its FunctionSpec (see binder.cpp), binds to an instance
// when stored in a class (it is a method descriptor, so `obj.log(...)`
// costs no bound-method object), and carries the attributes a Python
// function has: __name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __dict__, and a __signature__ that inspect.signature uses.
#pragma once

#include <span>

#include "core/ref.hpp"

namespace lm {

class Args;
using Impl = Ref (*)(Args&);

// A static description of one function: its plain name, docstring, the
// names of its positional-or-keyword parameters (self included for
// methods), the names of *args and **kwargs when it has them, and the C++
// body.
struct FunctionSpec {
    const char* name;
    const char* doc;                          // nullptr: __doc__ is None
    std::span<const char* const> params;      // positional-or-keyword
    const char* varargs;                      // nullptr: no *args
    const char* varkw;                        // nullptr: no **kwargs
    Impl impl;
};

// Creates a function object.
//   qualname    the __qualname__ (for example "Logger.log")
//   defaults    tuple of defaults for the last parameters, or null
//   closure     an object the body reaches through Args::closure(), or null
//   class_cell  the cell that holds the class for zero-argument super(), or null
Ref make_function(const FunctionSpec& spec, PyObject* qualname, PyObject* defaults = nullptr,
                  PyObject* closure = nullptr, PyObject* class_cell = nullptr);

// Creates the type (once per process); make_function needs it.
void init_function_type();

// Whether obj is a function object made from `spec`: a caller that finds
// one may run the body itself instead of calling through the object.
bool made_from(PyObject* obj, const FunctionSpec& spec);

// The parameters of a function, named once: LM_PARAMS(LogParams, self,
// message, level, exc_info) defines
//
//   struct LogParams {
//       enum : int { self, message, level, exc_info };   // args[LogParams::level]
//       static constexpr const char* names[] = {"self", "message", "level", "exc_info"};
//   };
//
// and FunctionSpec takes LogParams::names.
#define LM_PARAMS(Name, ...)                                            \
    struct Name {                                                       \
        enum : int { __VA_ARGS__ };                                     \
        static constexpr const char* names[] = {LM_STRINGS(__VA_ARGS__)}; \
    }

#define LM_STRINGS(...) LM_CAT(LM_STRINGS_, LM_COUNT(__VA_ARGS__))(__VA_ARGS__)
#define LM_CAT(a, b) LM_CAT_(a, b)
#define LM_CAT_(a, b) a##b
#define LM_COUNT(...) LM_COUNT_(__VA_ARGS__, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define LM_COUNT_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, n, ...) n
#define LM_STRINGS_1(a) #a
#define LM_STRINGS_2(a, ...) #a, LM_STRINGS_1(__VA_ARGS__)
#define LM_STRINGS_3(a, ...) #a, LM_STRINGS_2(__VA_ARGS__)
#define LM_STRINGS_4(a, ...) #a, LM_STRINGS_3(__VA_ARGS__)
#define LM_STRINGS_5(a, ...) #a, LM_STRINGS_4(__VA_ARGS__)
#define LM_STRINGS_6(a, ...) #a, LM_STRINGS_5(__VA_ARGS__)
#define LM_STRINGS_7(a, ...) #a, LM_STRINGS_6(__VA_ARGS__)
#define LM_STRINGS_8(a, ...) #a, LM_STRINGS_7(__VA_ARGS__)
#define LM_STRINGS_9(a, ...) #a, LM_STRINGS_8(__VA_ARGS__)
#define LM_STRINGS_10(a, ...) #a, LM_STRINGS_9(__VA_ARGS__)
#define LM_STRINGS_11(a, ...) #a, LM_STRINGS_10(__VA_ARGS__)
#define LM_STRINGS_12(a, ...) #a, LM_STRINGS_11(__VA_ARGS__)

// The arguments of one call, bound to the parameters of its FunctionSpec.
class Args {
public:
    static constexpr int kMaxParams = 12;

    // The value bound to parameter i (borrowed; never null after binding).
    PyObject* operator[](int i) const { return slots_[i]; }
    PyObject* self() const { return slots_[0]; }

    // *args: the extra positional arguments, or null when there are none.
    // The tuple is made at the first call of this (within the body), from
    // the arguments as the call gave them.
    PyObject* varargs_or_null() const;
    // *args as the call gave them, borrowed (the caller holds them for the
    // call), without the tuple; empty when there are none.
    std::span<PyObject* const> extra_positional() const { return {extra_items_, extra_size_}; }
    // **kwargs: the extra keyword arguments, or null when there are none.
    // The dict is made at the first call of this (within the body), from
    // the keywords as the call gave them.
    PyObject* varkw_or_null() const {
        return varkw_ || extra_count_ == 0 ? varkw_.get() : listed_keywords_dict();
    }
    // The extra keyword arguments as the call gave them, without the dict:
    // their names (str) and values, borrowed, in call order. False when the
    // call gave more than are kept so (varkw_or_null() holds them all).
    struct Keywords {
        PyObject* const* names;
        PyObject* const* values;
        int count;
    };
    bool extra_keywords(Keywords& out) const {
        if (!extra_listed_) {
            return false;
        }
        out = {extra_names_, extra_values_, extra_count_};
        return true;
    }
    // *args as a tuple (empty when there are none).
    PyObject* varargs();

    // The function object being called.
    PyObject* function() const { return function_; }
    // The closure object given to make_function; NameError when there is
    // none (never given, or cleared by the garbage collector).
    PyObject* closure() const;
    // The class of the class cell, for zero-argument super(); RuntimeError
    // "super(): empty __class__ cell" when it is not set.
    PyObject* defining_class() const;

private:
    friend struct Binder;
    PyObject* slots_[kMaxParams] = {};
    PyObject* const* extra_items_ = nullptr;
    std::size_t extra_size_ = 0;
    mutable Ref varargs_;
    static constexpr int kListedKeywords = 8;
    PyObject* extra_names_[kListedKeywords];
    PyObject* extra_values_[kListedKeywords];
    int extra_count_ = 0;
    bool extra_listed_ = true;  // extra_names_ and extra_values_ hold them all
    mutable Ref varkw_;
    PyObject* listed_keywords_dict() const;
    Ref empty_args_;
    PyObject* function_ = nullptr;
};

// super(<defining class>, self) for the call's method.
Ref super_of(const Args& args);

// `lambda x: x[1]`, a sort key; make_function gives it its qualname.
extern const FunctionSpec kSecondItem;

}  // namespace lm
