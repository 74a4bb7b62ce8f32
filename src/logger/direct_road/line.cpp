// Text of the lines: their UTF-8, time texts, basenames, line numbers.
#include "core/state.hpp"
#include "logger/direct_road/text.hpp"

namespace lm::logger::direct_road {

// ---- text -------------------------------------------------------------------------

bool utf8_of(PyObject* text, char*& at) {
    // The caller must supply room at `at` for the worst case, four bytes per code point, since
    // nothing here checks the space. `length` counts code points, not bytes.
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    auto* out = reinterpret_cast<unsigned char*>(at);
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // The ranges pick one to four bytes: U+20AC falls in the third and becomes E2 82 AC.
        if (c < 0x80) {
            *out++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *out++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // A lone surrogate has no UTF-8 form. `at` is then left where it was, though bytes
            // before the surrogate may already be written past it.
            if (c >= 0xD800 && c <= 0xDFFF) {
                return false;
            }
            *out++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *out++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    at = reinterpret_cast<char*>(out);
    return true;
}

// PyFrame_GetLineNumber(frame), cached per code object and instruction:
// the line table is scanned once per call site, not once per record.
struct LineSeen {
    // Owned, so that the address compared in line_number() cannot be reused by another code object
    // while the slot names it.
    Ref code;
    int lasti = -1;
    int line = 0;
};
// A table indexed by a hash of the call site, not a RoundRobin: each call
// site has one slot.
struct LinesSeen {
    LineSeen slots[64];
};

int line_number(PyFrameObject* frame, PyObject* code) {
    LineSeen* const lines_seen = process_state<LinesSeen>().slots;
    const int lasti = PyFrame_GetLasti(frame);
    // A code address ending in 0x1230 with lasti 10 gives 0x123 ^ 0xA = 0x129, slot 41. Call sites
    // that share a slot overwrite each other, which costs only a new lookup.
    LineSeen& seen = lines_seen[((reinterpret_cast<std::uintptr_t>(code) >> 4) ^
                                 static_cast<std::uintptr_t>(lasti)) % 64];
    // A negative lasti names no instruction and would match a slot's initial -1, so it is looked
    // up each time.
    if (seen.code.get() != code || seen.lasti != lasti || lasti < 0) {
        seen.line = PyFrame_GetLineNumber(frame);
        seen.code = Ref::retain(code);
        seen.lasti = lasti;
    }
    return seen.line;
}

// time.strftime(format, time.localtime(second)) with the original functions.
Ref local_time_text(long long second, PyObject* format) {
    Originals& o = originals();
    Ref seconds = Ref::steal(PyLong_FromLongLong(second));
    Ref struct_time = call(o.localtime.get(), {seconds.get()});
    Ref text = call(o.strftime.get(), {format, struct_time.get()});
    if (!PyUnicode_CheckExact(text.get())) {
        raise(PyExc_TypeError, "strftime() did not return str");
    }
    // Callers may read the text's storage directly, as utf8_of() does, so it must be ready first.
    if (!text_ready(text.get())) {
        raise_current();
    }
    return text;
}

// os.path.basename(filename), cached per filename object.
PyObject* basename_of(GlobalLayer& g, PyObject* filename) {
    const auto slot = static_cast<int>((reinterpret_cast<std::uintptr_t>(filename) >> 4) %
                                       GlobalLayer::kNames);
    // Compared by identity: an equal name in another object is computed anew.
    if (g.filenames[slot].get() != filename) {
        Ref base = call(originals().basename.get(), {filename});
        // Null tells the caller that there is no exact str to use; the slot keeps its earlier
        // pair.
        if (!PyUnicode_CheckExact(base.get())) {
            return nullptr;
        }
        // Both halves change only after the call and check succeed, so a name is never paired with
        // another's basename.
        g.filenames[slot] = Ref::retain(filename);
        g.basenames[slot] = base;
    }
    // Borrowed from the slot: a caller that keeps it past the slot's next refill needs its own
    // reference.
    return g.basenames[slot].get();
}

}  // namespace lm::logger::direct_road
