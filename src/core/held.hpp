// How a cache holds an object it does not own a reference to.
//
//   Borrowed<T>  an object held by another (a dict entry, an attribute)
//                that the cache follows only after it has seen the holder
//                unchanged (core/interpreter.hpp), so the object is alive.
//   Compared<T>  an object's address, only ever compared with an object
//                that is alive: the object may have gone, and another may
//                live at its address. It cannot be followed.
//
// Both are plain pointers underneath: left uninitialized by default
// initialization, as a pointer member is (a cache entry on a hot path is
// made without zeroing), and null with `{}`.
#pragma once

#include "core/ref.hpp"

namespace lm {

template <class T = PyObject>
class Borrowed {
public:
    Borrowed() = default;
    explicit Borrowed(T* object) noexcept : object_(object) {}
    // Only once its holder has been seen unchanged.
    T* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    T* object_;
};

template <class T = PyObject>
class Compared {
public:
    Compared() = default;
    explicit Compared(const T* object) noexcept : address_(object) {}
    bool is(const T* alive) const noexcept { return address_ == alive; }

private:
    const T* address_;
};

}  // namespace lm
