// Text of the lines: one allocation per line, digits, times, basenames (line.cpp).
#pragma once

#include <cstdint>
#include <cstring>

#include "core/py.hpp"
#include "logger/direct_road/builder.hpp"
#include "logger/direct_road/line_bytes.hpp"
#include "logger/formats.hpp"

namespace lm::logger::direct_road {

// ---- text (line.cpp) -----------------------------------------------------------

// The UTF-8 of a text that is not all ASCII, written from `at` on, at
// most 4 bytes a character; false when it holds a lone surrogate, which
// the UTF-8 codec encodes only through an error handler.
bool utf8_of(PyObject* text, char*& at);

// `n` bytes from `from` at `at`; returns their end. A line's pieces are
// mostly short: up to 32 bytes are moved in words, without a call.
inline char* put_bytes(char* at, const char* from, std::size_t n) {
    if (n > 32) {
        std::memcpy(at, from, n);
    } else if (n >= 16) {
        // The first 16 and the last 16, which overlap unless n is 32.
        std::uint64_t w[4];
        std::memcpy(&w[0], from, 8);
        std::memcpy(&w[1], from + 8, 8);
        std::memcpy(&w[2], from + n - 16, 8);
        std::memcpy(&w[3], from + n - 8, 8);
        std::memcpy(at, &w[0], 8);
        std::memcpy(at + 8, &w[1], 8);
        std::memcpy(at + n - 16, &w[2], 8);
        std::memcpy(at + n - 8, &w[3], 8);
    } else if (n >= 8) {
        std::uint64_t first, last;
        std::memcpy(&first, from, 8);
        std::memcpy(&last, from + n - 8, 8);
        std::memcpy(at, &first, 8);
        std::memcpy(at + n - 8, &last, 8);
    } else if (n >= 4) {
        std::uint32_t first, last;
        std::memcpy(&first, from, 4);
        std::memcpy(&last, from + n - 4, 4);
        std::memcpy(at, &first, 4);
        std::memcpy(at + n - 4, &last, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            at[i] = from[i];
        }
    }
    return at + n;
}

// The most UTF-8 bytes of a ready str: its length when it is ASCII, else
// the most bytes per character of its kind.
inline std::size_t utf8_most(PyObject* text) {
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (PyUnicode_IS_ASCII(text)) {
        return length;
    }
    const int kind = PyUnicode_KIND(text);
    return length * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4);
}

// The UTF-8 of a ready str at `at` (room for utf8_most of it), moving `at`
// past it; false when it holds a lone surrogate.
inline bool put_utf8(char*& at, PyObject* text) {
    if (PyUnicode_IS_ASCII(text)) {
        // ASCII is its own UTF-8.
        at = put_bytes(at, static_cast<const char*>(PyUnicode_DATA(text)),
                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
        return true;
    }
    return utf8_of(text, at);
}

// A line made from pieces: one str with one allocation.
class Builder {
public:
    void add(PyObject* text) {
        const char* ascii =
            PyUnicode_IS_ASCII(text) ? static_cast<const char*>(PyUnicode_DATA(text)) : nullptr;
        pieces_[count_++] = {text, ascii, PyUnicode_GET_LENGTH(text)};
        length_ += PyUnicode_GET_LENGTH(text);
        const Py_UCS4 max = PyUnicode_MAX_CHAR_VALUE(text);
        if (max > maxchar_) {
            maxchar_ = max;
        }
    }
    void add(const char* ascii) { add(ascii, static_cast<Py_ssize_t>(std::strlen(ascii))); }
    void add(const char* ascii, Py_ssize_t length) {
        pieces_[count_++] = {nullptr, ascii, length};
        length_ += length;
    }
    Ref finish() const {
        Ref out = Ref::steal(PyUnicode_New(length_, maxchar_));
        const int kind = PyUnicode_KIND(out.get());
        void* data = PyUnicode_DATA(out.get());
        Py_ssize_t at = 0;
        for (int i = 0; i < count_; ++i) {
            const Piece& p = pieces_[i];
            if (p.text != nullptr && kind == PyUnicode_1BYTE_KIND) {
                // A one-byte text into a one-byte line: its characters as they are.
                std::memcpy(static_cast<char*>(data) + at, PyUnicode_1BYTE_DATA(p.text),
                            static_cast<size_t>(p.length));
            } else if (p.text != nullptr) {
                if (PyUnicode_CopyCharacters(out.get(), at, p.text, 0, p.length) < 0) {
                    raise_current();
                }
            } else if (kind == PyUnicode_1BYTE_KIND) {
                std::memcpy(static_cast<char*>(data) + at, p.ascii, static_cast<size_t>(p.length));
            } else {
                for (Py_ssize_t j = 0; j < p.length; ++j) {
                    PyUnicode_WRITE(kind, data, at + j, static_cast<unsigned char>(p.ascii[j]));
                }
            }
            at += p.length;
        }
        return out;
    }
private:
    struct Piece {
        PyObject* text;     // null for the ASCII of the code's own
        const char* ascii;  // its characters, when they are all ASCII
        Py_ssize_t length;
    };
    // A detailed line's own pieces, its message and its terminator.
    Piece pieces_[16];
    int count_ = 0;
    Py_ssize_t length_ = 0;
    Py_UCS4 maxchar_ = 127;
};

// `%d` of a value, written backwards into the end of `buffer`; returns
// the first character. `%03d` when `width` is 3.
inline char* decimal(long long value, char* end, int width = 1) {
    const bool negative = value < 0;
    unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                            : static_cast<unsigned long long>(value);
    char* at = end;
    do {
        *--at = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int digits_wanted = width - (negative ? 1 : 0);
    while (end - at < digits_wanted) {
        *--at = '0';
    }
    if (negative) {
        *--at = '-';
    }
    return at;
}

// PyFrame_GetLineNumber(frame), cached per code object and instruction.
int line_number(PyFrameObject* frame, PyObject* code);

// time.strftime(format, time.localtime(second)) with the original functions.
Ref local_time_text(long long second, PyObject* format);

// The record's second as the two texts, cached per second.
inline void ensure_second(GlobalLayer& g, long long second) {
    if (g.day_time && g.second == second) {
        return;
    }
    g.day_time = local_time_text(second, originals().default_time_format.get());
    g.clock_time.reset();
    g.second = second;
}

inline PyObject* clock_text(GlobalLayer& g, long long second) {
    ensure_second(g, second);
    if (!g.clock_time) {
        g.clock_time = local_time_text(second, LM_TEXT(kCallbackDateFormat));
    }
    return g.clock_time.get();
}

// os.path.basename(filename), cached per filename object.
PyObject* basename_of(GlobalLayer& g, PyObject* filename);

}  // namespace lm::logger::direct_road
