#include "handler/lock_holders.hpp"

namespace lm::handler {

namespace {

// A plain pointer: nothing to construct or destroy per thread, so reading
// it is the lookup alone.
thread_local HeldLock* innermost = nullptr;

}  // namespace

Holders& this_thread_holders() noexcept { return innermost; }

HeldLock* HeldLock::find(Holders holders, PyObject* handler) noexcept {
    for (HeldLock* h = holders; h != nullptr; h = h->outer_) {
        if (h->handler_ == handler) {
            return h;
        }
    }
    return nullptr;
}

bool HeldLock::next_deferred(Deferred& out) {
    if (next_ == deferred_.size()) {
        return false;
    }
    out = std::move(deferred_[next_++]);
    if (next_ == deferred_.size()) {
        deferred_.clear();  // the references are dropped as they are written
        next_ = 0;
    }
    return true;
}

bool HeldLock::held(Holders holders, PyObject* handler) noexcept {
    return find(holders, handler) != nullptr;
}

bool HeldLock::request_close(PyObject* handler) noexcept {
    HeldLock* holder = find(this_thread_holders(), handler);
    if (holder == nullptr) {
        return false;
    }
    holder->close_requested_ = true;
    return true;
}

bool HeldLock::defer(PyObject* handler, Deferred record) {
    HeldLock* holder = find(this_thread_holders(), handler);
    if (holder == nullptr ||
        holder->deferred_.size() - holder->next_ >= static_cast<std::size_t>(kMaxDeferred)) {
        return false;
    }
    holder->deferred_.push_back(std::move(record));
    return true;
}

}  // namespace lm::handler
