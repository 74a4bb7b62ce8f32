// Text of the lines: time texts, basenames, line numbers.
#include "core/state.hpp"
#include "logger/direct_road/text.hpp"

namespace lm::logger::direct_road {

// ---- text -------------------------------------------------------------------------

// PyFrame_GetLineNumber(frame), cached per code object and instruction:
// the line table is scanned once per call site, not once per record.
struct LineSeen {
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
    LineSeen& seen = lines_seen[((reinterpret_cast<std::uintptr_t>(code) >> 4) ^
                                 static_cast<std::uintptr_t>(lasti)) % 64];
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
    if (!text_ready(text.get())) {
        raise_current();
    }
    return text;
}

// os.path.basename(filename), cached per filename object.
PyObject* basename_of(GlobalLayer& g, PyObject* filename) {
    const auto slot = static_cast<int>((reinterpret_cast<std::uintptr_t>(filename) >> 4) %
                                       GlobalLayer::kNames);
    if (g.filenames[slot].get() != filename) {
        Ref base = call(originals().basename.get(), {filename});
        if (!PyUnicode_CheckExact(base.get())) {
            return nullptr;
        }
        g.filenames[slot] = Ref::retain(filename);
        g.basenames[slot] = base;
    }
    return g.basenames[slot].get();
}

}  // namespace lm::logger::direct_road
