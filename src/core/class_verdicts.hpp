// A yes-or-no answer about a class, remembered while the class is
// unchanged.
#pragma once

#include <utility>

#include "core/interpreter.hpp"
#include "core/ref.hpp"
#include "core/state.hpp"

namespace lm {

// What verdict() answers for a class whose changes cannot be seen now (no
// version tag left to give it): false, or the answer found now, unkept.
enum class Unseen { refuse, decide };

// Verdicts about at most N classes, the oldest replaced first. Each class
// is held while its verdict is kept, so that no other class takes its
// address; a verdict is given again only while its class is unchanged.
template <int N>
class ClassVerdicts {
public:
    // decide(type) -> bool, asked when no kept verdict holds.
    template <class Decide>
    bool verdict(PyTypeObject* type, Decide&& decide, Unseen unseen) {
        PyObject* key = reinterpret_cast<PyObject*>(type);
        if (const Entry* known = entries_.find([&](Entry& e) {
                return e.type.get() == key && unchanged(type, e.seen);
            })) {
            return known->verdict;
        }
        Entry e;
        if (!look(type, e.seen)) {
            return unseen == Unseen::decide && decide(type);
        }
        e.type = Ref::retain(key);
        e.verdict = decide(type);
        const bool verdict = e.verdict;
        entries_.replace() = std::move(e);
        return verdict;
    }

private:
    struct Entry {
        Ref type;
        Seen seen;
        bool verdict = false;
    };
    RoundRobin<Entry, N> entries_;
};

}  // namespace lm
