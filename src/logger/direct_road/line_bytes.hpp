// A line's bytes, in storage that a record keeps on the stack.
#pragma once

#include <cstddef>
#include <memory>

namespace lm::logger::direct_road {

// ---- a line's bytes ---------------------------------------------------------------

// Bytes of one line: up to kInline of them in the object itself, longer
// lines on the heap, so that a record's usual lines take no allocation.
class LineBytes {
public:
    static constexpr std::size_t kInline = 256;

    LineBytes() = default;
    LineBytes(const LineBytes&) = delete;
    LineBytes& operator=(const LineBytes&) = delete;

    // Room for `capacity` bytes, replacing what was held; the size is then
    // set by `written`.
    char* room(std::size_t capacity) {
        size_ = 0;
        if (capacity <= kInline) {
            data_ = inline_;
        } else if (capacity > heap_capacity_) {
            heap_.reset(new char[capacity]);
            heap_capacity_ = capacity;
            data_ = heap_.get();
        } else {
            data_ = heap_.get();
        }
        return data_;
    }
    // The bytes are those from data() up to `end`.
    void written(const char* end) { size_ = static_cast<std::size_t>(end - data_); }

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    char inline_[kInline];
    std::unique_ptr<char[]> heap_;
    std::size_t heap_capacity_ = 0;
    char* data_ = inline_;
    std::size_t size_ = 0;
};

}  // namespace lm::logger::direct_road
