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
#include <string>
#include <string_view>
#include <vector>

namespace lm::structured {

namespace {

constexpr int kMaxDepth = 64;  // deeper data is left to json.dumps
constexpr std::size_t kKeptCapacity = 16384;  // characters

// The text is put together in one buffer per thread, reused from record to
// record (nothing that runs while it is written can start another); one
// grown by a very large record is not kept.
class Writer {
public:
    Writer() : out_(buffer()) {
        if (out_.capacity() > kKeptCapacity) {
            std::u32string().swap(out_);
        }
        out_.clear();
    }

    bool value(PyObject* obj, int depth);

    bool ascii(const char* text) {
        for (; *text != '\0'; ++text) {
            out_.push_back(static_cast<char32_t>(*text));
        }
        return true;
    }

    void ascii(std::u32string_view text) { out_.append(text); }

    void quoted_ascii(const char* text, int length) {
        const std::size_t at = out_.size();
        out_.resize(at + static_cast<std::size_t>(length) + 2);
        char32_t* to = out_.data() + at;
        *to++ = '"';
        for (int i = 0; i < length; ++i) {
            *to++ = static_cast<char32_t>(text[i]);
        }
        *to = '"';
    }

    void push(char c) { out_.push_back(static_cast<char32_t>(c)); }

    bool string(PyObject* text);

    Ref finish() {
        return text_from_code_points(out_.data(), static_cast<Py_ssize_t>(out_.size()));
    }

private:
    bool repr(PyObject* number);
    bool string_raw(PyObject* text);
    bool enter(PyObject* container);
    bool array(PyObject* seq, int depth);
    bool object(PyObject* dict, int depth);

    static std::u32string& buffer() {
        thread_local std::u32string text;
        return text;
    }

    std::u32string& out_;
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
    // Most text has nothing to escape: it is copied as it is, up to the
    // first character that needs an escape.
    const std::size_t at = out_.size();
    out_.resize(at + static_cast<std::size_t>(length) + 1);
    char32_t* to = out_.data() + at;
    *to++ = '"';
    Py_ssize_t i = 0;
    for (; i < length; ++i) {
        const Py_UCS4 c = chars[i];
        if (c < 0x20 || c == '"' || c == '\\') {
            break;
        }
        *to++ = static_cast<char32_t>(c);
    }
    out_.resize(static_cast<std::size_t>(to - out_.data()));
    static const char hex[] = "0123456789abcdef";
    for (; i < length; ++i) {
        const Py_UCS4 c = chars[i];
        switch (c) {
            case '"': ascii("\\\""); break;
            case '\\': ascii("\\\\"); break;
            case '\n': ascii("\\n"); break;
            case '\r': ascii("\\r"); break;
            case '\t': ascii("\\t"); break;
            case '\b': ascii("\\b"); break;
            case '\f': ascii("\\f"); break;
            default:
                if (c < 0x20) {
                    ascii("\\u00");
                    out_.push_back(static_cast<char32_t>(hex[c >> 4]));
                    out_.push_back(static_cast<char32_t>(hex[c & 15]));
                } else {
                    out_.push_back(static_cast<char32_t>(c));
                }
        }
    }
    out_.push_back('"');
    return true;
}

// int.__repr__ and float.__repr__, which nothing can replace.
bool Writer::repr(PyObject* number) {
    Ref text = Ref::maybe(type_repr(Py_TYPE(number))(number));
    if (!text) {
        PyErr_Clear();  // an int too long for str(): json.dumps raises it
        return false;
    }
    return string_raw(text.get());
}

bool Writer::string_raw(PyObject* text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        out_.push_back(static_cast<char32_t>(PyUnicode_READ_CHAR(text, i)));
    }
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
    out_.push_back('[');
    const bool list = PyList_CheckExact(seq);
    // A list's items are read one at a time: nothing runs meanwhile
    // that could change it (every item is of a type encoded here).
    for (Py_ssize_t i = 0; i < (list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq)); ++i) {
        if (i > 0) {
            out_.push_back(',');
        }
        PyObject* item = list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        if (!value(item, depth + 1)) {
            return false;
        }
    }
    out_.push_back(']');
    open_.pop_back();
    return true;
}

bool Writer::object(PyObject* dict, int depth) {
    if (!enter(dict)) {
        return false;
    }
    out_.push_back('{');
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *item = nullptr;
    bool first = true;
    while (PyDict_Next(dict, &pos, &key, &item)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;  // json.dumps converts or rejects other keys
        }
        if (!first) {
            out_.push_back(',');
        }
        first = false;
        if (!string(key)) {
            return false;
        }
        out_.push_back(':');
        if (!value(item, depth + 1)) {
            return false;
        }
    }
    out_.push_back('}');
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
    w.ascii(U"{\"timestamp\":");
    if (given_timestamp != nullptr) {
        if (!w.value(given_timestamp, 1)) {
            return Ref{};
        }
    } else {
        w.quoted_ascii(timestamp, timestamp_length);
    }
    w.ascii(U",\"event\":");
    if (!w.value(event, 1)) {
        return Ref{};
    }
    w.ascii(U",\"level\":");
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
