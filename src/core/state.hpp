// The module's process state, and the one kind of cache it keeps.
//
// Each piece of process state is one object of its own type, reached
// through process_state<T>() and nowhere else. It is made on first use (the
// exec slot makes them as the module body runs) and never destroyed: the C
// runtime runs static destructors after the interpreter is gone, when
// dropping a reference would touch freed memory. State that belongs to one
// thread is thread_local where it is used, and holds no references.
#pragma once

#include <atomic>
#include <utility>

#include "core/hints.hpp"

namespace lm {

namespace detail {

// Where process_state<T>() finds its object once it is made: one load on
// the common path, which the compiler keeps in line.
template <class T>
inline std::atomic<T*> process_state_at{nullptr};

// The object made, once (a function's static is made once, whichever
// thread comes first), for the life of the process.
template <class T>
LM_NOINLINE T* first_process_state() {
    static T* const made = new T;
    process_state_at<T>.store(made, std::memory_order_release);
    return made;
}

}  // namespace detail

template <class T>
inline T& process_state() {
    T* const held = detail::process_state_at<T>.load(std::memory_order_acquire);
    return held != nullptr ? *held : *detail::first_process_state<T>();
}

// A fixed number of remembered entries, the oldest replaced first. Entries
// are found by the caller's test, so a cache says itself what makes an
// entry still good (usually a Proof from core/interpreter.hpp).
template <class Entry, int N>
class RoundRobin {
public:
    template <class Matches>
    Entry* find(Matches&& matches) {
        for (Entry& e : entries_) {
            if (matches(e)) {
                return &e;
            }
        }
        return nullptr;
    }
    // The slot to fill next: the oldest entry.
    Entry& replace() {
        Entry& e = entries_[next_];
        next_ = (next_ + 1) % N;
        return e;
    }
    Entry* begin() { return entries_; }
    Entry* end() { return entries_ + N; }

private:
    Entry entries_[N];
    int next_ = 0;
};

// A cache entry that a caller may go on following after the cache has let
// it go (the cache replaces it with a new one): counted, without atomics,
// as every count changes with the interpreter lock held. The entry is
// destroyed when the last holder lets go; a holder is empty before that
// runs, so that code the destruction runs finds it so.
template <class T>
class Shared {
public:
    Shared() = default;
    static Shared make() {
        Shared s;
        s.box_ = new Box{};
        return s;
    }
    Shared(const Shared& other) noexcept : box_(other.box_) {
        if (box_ != nullptr) {
            ++box_->count;
        }
    }
    Shared(Shared&& other) noexcept : box_(std::exchange(other.box_, nullptr)) {}
    Shared& operator=(Shared other) noexcept {
        std::swap(box_, other.box_);
        return *this;
    }
    ~Shared() { reset(); }
    void reset() noexcept {
        Box* box = std::exchange(box_, nullptr);
        if (box != nullptr && --box->count == 0) {
            delete box;
        }
    }
    T& operator*() const noexcept { return box_->value; }
    T* operator->() const noexcept { return &box_->value; }
    explicit operator bool() const noexcept { return box_ != nullptr; }

private:
    struct Box {
        T value{};
        long count = 1;
    };
    Box* box_ = nullptr;
};

}  // namespace lm
