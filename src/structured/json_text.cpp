// The json module's compact encoding, for the types it encodes without
// calling anything that could be replaced: str escaped as its
// encode_basestring does (", \ and the control characters; everything else
// as itself), int and float by their repr (nan and the infinities as NaN,
// Infinity and -Infinity), true, false, null, and arrays and objects with
// "," and ":" between items and nothing else.
#include "structured/json_text.hpp"

#include "core/interpreter.hpp"
#include "core/names.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace lm::structured {

namespace {

constexpr int kMaxDepth = 64;  // deeper data is left to json.dumps

// The text as UTF-8, with lone surrogates in the three bytes of their code
// points (undone by "surrogatepass" when it becomes a str), in one buffer
// per thread, reused from record to record: nothing that runs while it is
// written can start another. One grown by a very large record is not kept.
class Utf8Buffer {
public:
    static constexpr std::size_t kKept = 16384;

    Utf8Buffer() = default;
    Utf8Buffer(const Utf8Buffer&) = delete;
    Utf8Buffer& operator=(const Utf8Buffer&) = delete;
    ~Utf8Buffer() { std::free(data_); }

    void start() {
        if (capacity_ > kKept) {
            std::free(data_);
            data_ = nullptr;
            capacity_ = 0;
        }
        size_ = 0;
    }

    // Room for `more` bytes at end(), which the caller then fills and
    // passes to commit().
    char* room(std::size_t more) {
        if (size_ + more > capacity_) {
            std::size_t capacity = capacity_ == 0 ? 512 : capacity_ * 2;
            while (capacity < size_ + more) {
                capacity *= 2;
            }
            void* grown = std::realloc(data_, capacity);
            if (grown == nullptr) {
                throw std::bad_alloc();
            }
            data_ = static_cast<char*>(grown);
            capacity_ = capacity;
        }
        return data_ + size_;
    }
    void commit(char* end) { size_ = static_cast<std::size_t>(end - data_); }

    void append(const char* text, std::size_t length) {
        char* to = room(length);
        std::memcpy(to, text, length);
        size_ += length;
    }

    Ref text() const {
        return Ref::steal(PyUnicode_DecodeUTF8(data_, static_cast<Py_ssize_t>(size_), "surrogatepass"));
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

char* put_code_point(char* to, Py_UCS4 c) {
    if (c < 0x80) {
        *to++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *to++ = static_cast<char>(0xC0 | (c >> 6));
        *to++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *to++ = static_cast<char>(0xE0 | (c >> 12));
        *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *to++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *to++ = static_cast<char>(0xF0 | (c >> 18));
        *to++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *to++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return to;
}

class Writer {
public:
    Writer() : out_(buffer()) { out_.start(); }

    bool value(PyObject* obj, int depth);

    template <std::size_t N>
    bool ascii(const char (&text)[N]) {
        out_.append(text, N - 1);
        return true;
    }

    void quoted_ascii(const char* text, int length) {
        char* to = out_.room(static_cast<std::size_t>(length) + 2);
        *to++ = '"';
        std::memcpy(to, text, static_cast<std::size_t>(length));
        to += length;
        *to++ = '"';
        out_.commit(to);
    }

    void push(char c) {
        char* to = out_.room(1);
        *to++ = c;
        out_.commit(to);
    }

    bool string(PyObject* text);

    Ref finish() { return out_.text(); }

private:
    bool repr(PyObject* number);
    bool enter(PyObject* container);
    bool array(PyObject* seq, int depth);
    bool object(PyObject* dict, int depth);

    static Utf8Buffer& buffer() {
        thread_local Utf8Buffer text;
        return text;
    }

    Utf8Buffer& out_;
    std::vector<PyObject*> open_;
};

bool Writer::value(PyObject* obj, int depth) {
    if (PyUnicode_CheckExact(obj)) {
        return string(obj);
    }
    if (obj == Py_None) {
        return ascii("null");
    }
    if (obj == Py_True) {
        return ascii("true");
    }
    if (obj == Py_False) {
        return ascii("false");
    }
    if (PyLong_CheckExact(obj)) {
        return repr(obj);
    }
    if (PyFloat_CheckExact(obj)) {
        const double d = PyFloat_AS_DOUBLE(obj);
        if (d != d) {
            return ascii("NaN");
        }
        if (d == HUGE_VAL) {
            return ascii("Infinity");
        }
        if (d == -HUGE_VAL) {
            return ascii("-Infinity");
        }
        return repr(obj);
    }
    if (depth >= kMaxDepth) {
        return false;
    }
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        return array(obj, depth);
    }
    if (PyDict_CheckExact(obj)) {
        return object(obj, depth);
    }
    return false;
}

bool Writer::string(PyObject* text) {
    TextChars chars;
    if (!chars.open(text)) {
        PyErr_Clear();
        return false;
    }
    const Py_ssize_t length = chars.size();
    static const char hex[] = "0123456789abcdef";
    // Each character takes at most six bytes (\u00XX); the quotes two more.
    char* to = out_.room(static_cast<std::size_t>(length) * 6 + 2);
    *to++ = '"';
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = chars[i];
        if (c >= 0x80) {
            to = put_code_point(to, c);
            continue;
        }
        switch (c) {
            case '"': *to++ = '\\'; *to++ = '"'; break;
            case '\\': *to++ = '\\'; *to++ = '\\'; break;
            case '\n': *to++ = '\\'; *to++ = 'n'; break;
            case '\r': *to++ = '\\'; *to++ = 'r'; break;
            case '\t': *to++ = '\\'; *to++ = 't'; break;
            case '\b': *to++ = '\\'; *to++ = 'b'; break;
            case '\f': *to++ = '\\'; *to++ = 'f'; break;
            default:
                if (c < 0x20) {
                    std::memcpy(to, "\\u00", 4);
                    to += 4;
                    *to++ = hex[c >> 4];
                    *to++ = hex[c & 15];
                } else {
                    *to++ = static_cast<char>(c);
                }
        }
    }
    *to++ = '"';
    out_.commit(to);
    return true;
}

// int.__repr__ and float.__repr__, which nothing can replace; their text is
// ASCII.
bool Writer::repr(PyObject* number) {
    Ref text = Ref::maybe(type_repr(Py_TYPE(number))(number));
    if (!text) {
        PyErr_Clear();  // an int too long for str(): json.dumps raises it
        return false;
    }
    Py_ssize_t length = 0;
    const char* ascii_text = PyUnicode_AsUTF8AndSize(text.get(), &length);
    if (ascii_text == nullptr) {
        raise_current();
    }
    out_.append(ascii_text, static_cast<std::size_t>(length));
    return true;
}

bool Writer::enter(PyObject* container) {
    for (PyObject* open : open_) {
        if (open == container) {
            return false;  // circular: json.dumps raises its ValueError
        }
    }
    open_.push_back(container);
    return true;
}

bool Writer::array(PyObject* seq, int depth) {
    if (!enter(seq)) {
        return false;
    }
    push('[');
    const bool list = PyList_CheckExact(seq);
    // A list's items are read one at a time: nothing runs meanwhile
    // that could change it (every item is of a type encoded here).
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)); ++i) {
        if (i > 0) {
            push(',');
        }
        PyObject* item = list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        if (!value(item, depth + 1)) {
            return false;
        }
    }
    push(']');
    open_.pop_back();
    return true;
}

bool Writer::object(PyObject* dict, int depth) {
    if (!enter(dict)) {
        return false;
    }
    push('{');
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    bool first = true;
    while (PyDict_Next(dict, &pos, &key, &item)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;  // json.dumps converts or rejects other keys
        }
        if (!first) {
            push(',');
        }
        first = false;
        if (!string(key)) {
            return false;
        }
        push(':');
        if (!value(item, depth + 1)) {
            return false;
        }
    }
    push('}');
    open_.pop_back();
    return true;
}

bool is_timestamp(PyObject* key) {
    return key == LM_TEXT("timestamp") ||
           (PyUnicode_GET_LENGTH(key) == 9 && PyUnicode_CompareWithASCIIString(key, "timestamp") == 0);
}

}  // namespace

Ref json_text(PyObject* data) {
    Writer w;
    if (!w.value(data, 0)) {
        return Ref{};
    }
    return w.finish();
}

namespace {

// Calls each(name, value) for the fields in order, until it answers false.
template <class Each>
bool for_each_field(const Fields& fields, Each&& each) {
    if (fields.dict != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *key = nullptr, *item = nullptr;
        while (PyDict_Next(fields.dict, &pos, &key, &item)) {
            if (!each(key, item)) {
                return false;
            }
        }
        return true;
    }
    for (int i = 0; i < fields.count; ++i) {
        if (!each(fields.names[i], fields.values[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

Ref record_json_text(const char* timestamp, int timestamp_length, PyObject* event, PyObject* level_name,
                     const Fields& fields) {
    // The names are read first: each must be an exact str (a name of another
    // class could compare equal to "timestamp" by code of its own), and a
    // "timestamp" among them takes the first place's value.
    if (fields.dict != nullptr && !PyDict_CheckExact(fields.dict)) {
        return Ref{};
    }
    PyObject* given_timestamp = nullptr;
    const bool plain_names = for_each_field(fields, [&](PyObject* name, PyObject* value) {
        if (!PyUnicode_CheckExact(name)) {
            return false;
        }
        if (is_timestamp(name)) {
            given_timestamp = value;
        }
        return true;
    });
    if (!plain_names) {
        return Ref{};
    }
    // The record's own dict is open at depth 0; its values are one deeper.
    Writer w;
    w.ascii("{\"timestamp\":");
    if (given_timestamp != nullptr) {
        if (!w.value(given_timestamp, 1)) {
            return Ref{};
        }
    } else {
        w.quoted_ascii(timestamp, timestamp_length);
    }
    w.ascii(",\"event\":");
    if (!w.value(event, 1)) {
        return Ref{};
    }
    w.ascii(",\"level\":");
    if (!w.value(level_name, 1)) {
        return Ref{};
    }
    const bool written = for_each_field(fields, [&](PyObject* name, PyObject* value) {
        if (is_timestamp(name)) {
            return true;
        }
        w.push(',');
        if (!w.string(name)) {
            return false;
        }
        w.push(':');
        return w.value(value, 1);
    });
    if (!written) {
        return Ref{};
    }
    w.push('}');
    return w.finish();
}

}  // namespace lm::structured
