#include "handler/lock_holders.hpp"

#include <vector>

namespace lm::handler {

namespace {

struct Entry {
    PyObject* handler;  // borrowed: the holder's frame keeps it alive
    bool close_requested;
    // Oldest first; those before `next` are taken. A vector, so that the
    // common holder, which nothing nested meets, allocates nothing.
    std::vector<Deferred> deferred;
    std::size_t next;
};

}  // namespace

// Innermost holder last. Nested holders of different handlers are properly
// nested scopes, so the stack only ever pops its top.
struct HeldLock::Stack {
    std::vector<Entry> entries;
};

namespace {

thread_local HeldLock::Stack held_by_this_thread;

Entry* find(PyObject* handler) {
    std::vector<Entry>& entries = held_by_this_thread.entries;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->handler == handler) {
            return &*it;
        }
    }
    return nullptr;
}

}  // namespace

HeldLock::HeldLock(PyObject* handler) : stack_(held_by_this_thread) {
    stack_.entries.push_back(Entry{handler, false, {}, 0});
}

HeldLock::~HeldLock() { stack_.entries.pop_back(); }

bool HeldLock::close_requested() const { return stack_.entries.back().close_requested; }

bool HeldLock::next_deferred(Deferred& out) {
    Entry& entry = stack_.entries.back();
    if (entry.next == entry.deferred.size()) {
        return false;
    }
    out = std::move(entry.deferred[entry.next++]);
    if (entry.next == entry.deferred.size()) {
        entry.deferred.clear();  // the references are dropped as they are written
        entry.next = 0;
    }
    return true;
}

bool HeldLock::has_deferred() const {
    const Entry& entry = stack_.entries.back();
    return entry.next != entry.deferred.size();
}

bool HeldLock::held(PyObject* handler) { return find(handler) != nullptr; }

bool HeldLock::request_close(PyObject* handler) {
    Entry* entry = find(handler);
    if (entry == nullptr) {
        return false;
    }
    entry->close_requested = true;
    return true;
}

bool HeldLock::defer(PyObject* handler, Deferred record) {
    Entry* entry = find(handler);
    if (entry == nullptr ||
        entry->deferred.size() - entry->next >= static_cast<std::size_t>(kMaxDeferred)) {
        return false;
    }
    entry->deferred.push_back(std::move(record));
    return true;
}

}  // namespace lm::handler
