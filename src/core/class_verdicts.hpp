// A yes-or-no answer about a class, remembered while the class is
// unchanged.
#pragma once

#include <utility>

#include "core/held.hpp"
#include "core/interpreter.hpp"
#include "core/ref.hpp"
#include "core/state.hpp"

namespace lm {

// What verdict() answers for a class whose changes cannot be seen now (no
// version tag left to give it): false, or the answer found now, unkept.
enum class Unseen { refuse, decide };

// Verdicts about at most N classes, the oldest replaced first. Each class
// is held by its entry's proof while its verdict is kept, so that no other
// class takes its address; a verdict is given again only while the proof
// is still.
template <int N>
class ClassVerdicts {
public:
    // decide(type) -> bool, asked when no kept verdict holds.
    template <class Decide>
    bool verdict(PyTypeObject* type, Decide&& decide, Unseen unseen) {
        if (Entry* known = entries_.find([&](Entry& e) { return e.type.is(type) && e.proof.still(); })) {
            return known->verdict;
        }
        Entry e;
        if (!e.proof.add(type)) {
            return unseen == Unseen::decide && decide(type);
        }
        e.type = Compared<PyTypeObject>(type);
        e.verdict = decide(type);
        const bool verdict = e.verdict;
        entries_.replace() = std::move(e);
        return verdict;
    }

private:
    struct Entry {
        Compared<PyTypeObject> type{};  // held by the proof
        Proof proof;
        bool verdict = false;
    };
    RoundRobin<Entry, N> entries_;
};

}  // namespace lm
