#include "core/percent.hpp"

#include <cstring>

#include "core/interpreter.hpp"

namespace lm {

namespace {

// At most this many conversions are put together here.
constexpr Py_ssize_t kMaxConversions = 8;

// A run of one-byte characters (Latin-1): a literal run of the format or a
// converted value.
struct Run {
    const Py_UCS1* data = nullptr;
    Py_ssize_t size = 0;
};

// The runs of format % args in order, and what keeps their characters.
struct Runs {
    Run run[2 * kMaxConversions + 1];
    int count = 0;
    Py_ssize_t length = 0;
    bool latin1 = false;  // some character is beyond ASCII
    Ref held[kMaxConversions];
    // An int's decimal digits, written here.
    Py_UCS1 digits[kMaxConversions][24];

    void add(const Py_UCS1* data, Py_ssize_t size) {
        run[count++] = {data, size};
        length += size;
    }
};

// The decimal text of an int that fits in a long long, as str() writes it.
bool add_int(PyObject* value, Runs& r, int slot) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    Py_UCS1* end = r.digits[slot] + sizeof r.digits[slot];
    Py_UCS1* at = end;
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                         : static_cast<unsigned long long>(v);
    do {
        *--at = static_cast<Py_UCS1>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (v < 0) {
        *--at = '-';
    }
    r.add(at, end - at);
    return true;
}

// A str of one-byte characters, or a float's str() (always ASCII).
bool add_text(PyObject* text, Runs& r) {
    OneByteText t;
    if (!one_byte_text(text, t)) {
        return false;
    }
    r.latin1 = r.latin1 || !t.ascii;
    r.add(t.data, t.length);
    return true;
}

// The value of one %s, %d or %i: str() of it, for the values whose
// conversion is exactly that.
bool add_value(PyObject* value, Py_UCS1 conversion, Runs& r, int slot) {
    if (PyLong_CheckExact(value)) {
        return add_int(value, r, slot);
    }
    if (conversion != 's') {
        return false;
    }
    if (PyUnicode_CheckExact(value)) {
        r.held[slot] = Ref::retain(value);
    } else if (PyFloat_CheckExact(value)) {
        r.held[slot] = Ref::steal(PyObject_Str(value));
    } else {
        return false;
    }
    return add_text(r.held[slot].get(), r);
}

// False when the operator must be asked.
bool split(PyObject* format, PyObject* args, Runs& r) {
    OneByteText t;
    if (!one_byte_text(format, t)) {
        return false;
    }
    const Py_UCS1* data = t.data;
    const Py_ssize_t n = t.length;
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (count > kMaxConversions) {
        return false;
    }
    r.latin1 = !t.ascii;
    Py_ssize_t start = 0;
    int converted = 0;
    while (true) {
        const void* found = std::memchr(data + start, '%', static_cast<std::size_t>(n - start));
        if (found == nullptr) {
            break;
        }
        const Py_ssize_t i = static_cast<const Py_UCS1*>(found) - data;
        if (i + 1 >= n) {
            return false;  // incomplete format: the operator says so
        }
        const Py_UCS1 conversion = data[i + 1];
        if (conversion != 's' && conversion != 'd' && conversion != 'i') {
            return false;  // "%%", flags, widths, keys and the other conversions
        }
        if (converted >= count) {
            return false;  // not enough arguments: the operator raises
        }
        r.add(data + start, i - start);
        if (!add_value(PyTuple_GET_ITEM(args, converted), conversion, r, converted)) {
            return false;
        }
        ++converted;
        start = i + 2;
    }
    if (converted != count) {
        return false;  // not all arguments converted: the operator raises
    }
    r.add(data + start, n - start);
    return true;
}

}  // namespace

Ref percent_format(PyObject* format, PyObject* args) {
    if (PyUnicode_CheckExact(format) && PyTuple_CheckExact(args) && text_ready(format)) {
        Runs r;
        if (split(format, args, r)) {
            return new_one_byte_text(r.length, r.latin1, [&r](Py_UCS1* at) {
                for (int i = 0; i < r.count; ++i) {
                    if (r.run[i].size > 0) {
                        std::memcpy(at, r.run[i].data, static_cast<std::size_t>(r.run[i].size));
                        at += r.run[i].size;
                    }
                }
            });
        }
    }
    return Ref::steal(PyNumber_Remainder(format, args));
}

}  // namespace lm
