// `text % args` for a str and a tuple, as Python computes it.
#pragma once

#include <span>

#include "core/interpreter.hpp"
#include "core/ref.hpp"

namespace lm {

// format % args. The common message, whose conversions are only %s, %d and
// %i without flags, one for each argument, is put together here when each
// value is an int (or, for %s, a float or a str) of exactly that class:
// what the operator writes for these is str() of the value. The format and
// the texts must be of one-byte (Latin-1) characters, and the ints fit a
// long long. Any other format, value or count of arguments goes to the
// operator itself, which answers or raises as it does.
Ref percent_format(PyObject* format, PyObject* args);

// The arguments of a formatting as a call gave them, borrowed: the items of
// the tuple that `format % args` would take.
using PercentArgs = std::span<PyObject* const>;

// The pieces of `format % args` for the simplest formats, in order, without
// making the str: an ASCII format of "%%", "%s", "%d" and "%i" only, one
// conversion for each argument, each argument an int of exactly that class
// that fits a long long (its decimal digits), a bool of exactly that class
// ("True" or "False" for %s, "1" or "0" for %d and %i) or, for %s, a str of
// exactly that class (the str itself). Each piece is either ASCII text or
// such a str; empty pieces are left out. False, with nothing raised, for
// any other format or argument: the operator must then be asked. Read in
// place, for the direct road: not in the stable-ABI build, which has none.
#if !LM_STABLE_ABI
struct PercentPieces {
    static constexpr int kMaxPieces = 24;
    static constexpr int kMaxNumbers = 8;
    struct Piece {
        const char* ascii;  // null for a str argument
        Py_ssize_t length;
        PyObject* text;     // the str argument, borrowed from the arguments
    };
    Piece piece[kMaxPieces];
    int count = 0;
    Py_ssize_t ascii_length = 0;  // of the ASCII pieces together
    int texts = 0;                // how many pieces are str arguments
    char digits[kMaxNumbers][24];
};
bool percent_pieces(PyObject* format, PercentArgs args, PercentPieces& out);
#endif

// What is known of one `format % args` before it is done: whether it is
// harmless, that is, gives a str, raises nothing and runs no code of any
// class. That is known from an earlier formatting of the very same format
// object (held, so its address names no other str meanwhile) with as many
// arguments of the same exact built-in classes, whose conversions do not
// depend on the values beyond the checks made here on each call; each such
// verdict is taken when the formatting has been done (remember()), and
// asked afterwards. Until then, and for anything else, the formatting is
// not known to be harmless and must be done where the operator would do it.
class PercentCall {
public:
    PercentCall(PyObject* format, PercentArgs args);
    PercentCall(const PercentCall&) = delete;
    PercentCall& operator=(const PercentCall&) = delete;

    // Leaving the formatting undone changes nothing that can be seen: it
    // would give a str without raising or running code.
    bool harmless() const { return harmless_; }

    // After format % args has given its str: takes the verdict for this
    // format and these classes, unless it is known already.
    void remember();

    struct Entry;  // one verdict (percent.cpp)

private:
    PyObject* format_;
    PercentArgs args_;
    Entry* entry_ = nullptr;  // the entry this call reads or fills, or none
    bool known_ = false;      // the entry is for this format and these classes
    bool harmless_ = false;
};

}  // namespace lm
