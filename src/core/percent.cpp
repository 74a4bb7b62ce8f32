#include "core/percent.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/interpreter.hpp"
#include "core/state.hpp"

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

// The decimal text of v, as str() writes it, ending just before `end`;
// returns where it begins (at most 20 characters before `end`).
template <class Char>
Char* decimal_before(Char* end, long long v) {
    // "00" to "99": two digits for each division.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    Char* at = end;
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v)
                                         : static_cast<unsigned long long>(v);
    while (magnitude >= 100) {
        const auto pair = static_cast<std::size_t>(magnitude % 100) * 2;
        magnitude /= 100;
        *--at = static_cast<Char>(kPairs[pair + 1]);
        *--at = static_cast<Char>(kPairs[pair]);
    }
    if (magnitude >= 10) {
        const auto pair = static_cast<std::size_t>(magnitude) * 2;
        *--at = static_cast<Char>(kPairs[pair + 1]);
        *--at = static_cast<Char>(kPairs[pair]);
    } else {
        *--at = static_cast<Char>('0' + magnitude);
    }
    if (v < 0) {
        *--at = '-';
    }
    return at;
}

// Walks a format made of text and plain %s, %d and %i conversions (and
// %%, where `doubled`): literal(from, size) for each run of text between
// them, conversion(c, index) for each conversion. False at anything else,
// when a callback says so, or when the conversions do not take exactly
// `count` arguments: then the operator must be asked.
template <class Char, class Literal, class Conversion>
bool walk_conversions(const Char* data, Py_ssize_t n, Py_ssize_t count, bool doubled, Literal&& literal,
                      Conversion&& conversion) {
    Py_ssize_t start = 0;
    int converted = 0;
    while (true) {
        const void* found = std::memchr(data + start, '%', static_cast<std::size_t>(n - start));
        if (found == nullptr) {
            break;
        }
        const Py_ssize_t i = static_cast<const Char*>(found) - data;
        if (i + 1 >= n) {
            return false;  // incomplete format: the operator says so
        }
        const Char c = data[i + 1];
        if (c == '%' && doubled) {
            // The run up to and with the first '%'.
            if (!literal(data + start, i + 1 - start)) {
                return false;
            }
            start = i + 2;
            continue;
        }
        // Flags, widths, keys and the other conversions, or not enough
        // arguments (the operator raises).
        if ((c != 's' && c != 'd' && c != 'i') || converted >= count) {
            return false;
        }
        if (!literal(data + start, i - start) || !conversion(static_cast<char>(c), converted)) {
            return false;
        }
        ++converted;
        start = i + 2;
    }
    // Not all arguments converted: the operator raises.
    return converted == count && literal(data + start, n - start);
}

// The decimal text of an int that fits in a long long, as str() writes it.
bool add_int(PyObject* value, Runs& r, int slot) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    Py_UCS1* end = r.digits[slot] + sizeof r.digits[slot];
    Py_UCS1* at = decimal_before(end, v);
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
    return walk_conversions(
        data, n, count, false,
        [&r](const Py_UCS1* from, Py_ssize_t size) {
            r.add(from, size);
            return true;
        },
        [&](char conversion, int index) {
            return add_value(PyTuple_GET_ITEM(args, index), static_cast<Py_UCS1>(conversion), r, index);
        });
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

#if !LM_STABLE_ABI

namespace {

bool add_piece(PercentPieces& out, const char* ascii, Py_ssize_t length, PyObject* text) {
    if (length == 0) {
        return true;
    }
    if (out.count == PercentPieces::kMaxPieces) {
        return false;
    }
    out.piece[out.count++] = {ascii, length, text};
    if (text != nullptr) {
        ++out.texts;
    } else {
        out.ascii_length += length;
    }
    return true;
}

// One converted argument of percent_pieces; `number` is its slot for digits.
bool add_argument(PercentPieces& out, PyObject* value, char conversion, int number) {
    if (PyBool_Check(value)) {
        const bool yes = value == Py_True;
        if (conversion == 's') {
            return add_piece(out, yes ? "True" : "False", yes ? 4 : 5, nullptr);
        }
        return add_piece(out, yes ? "1" : "0", 1, nullptr);
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        long long v = 0;
        if (!compact_int(value, v)) {
            v = PyLong_AsLongLongAndOverflow(value, &overflow);
        }
        if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        char* end = out.digits[number] + sizeof out.digits[number];
        char* at = decimal_before(end, v);
        return add_piece(out, at, end - at, nullptr);
    }
    if (conversion == 's' && PyUnicode_CheckExact(value)) {
        if (!text_ready(value)) {
            raise_current();
        }
        return add_piece(out, nullptr, PyUnicode_GET_LENGTH(value), value);
    }
    return false;
}

}  // namespace

#endif  // !LM_STABLE_ABI

}  // namespace lm

// ---- what is known of a formatting before it is done -------------------------------------

namespace lm {

namespace {

// At most this many arguments are judged.
constexpr Py_ssize_t kMaxJudged = 8;

// What a value must be, on each call, for its conversion to be harmless
// (the verdict holds for every value of its class that passes).
enum class ValueCheck : unsigned char {
    none,
    // An int of at most 19 digits: str() of a longer one raises beyond
    // sys.get_int_max_str_digits() (which is never below 640), and
    // float() of a much longer one overflows.
    small_int,
    // A float that int() takes: NaN and the infinities raise there.
    finite_float,
};

// The check that makes conversion `c` of a value of exactly `type`
// harmless, or false when none does. Each conversion here calls the
// class's own str(), repr(), int() or float() of a built-in class that no
// code can change; %d of a bool writes its number.
bool judged_conversion(Py_UCS4 c, PyTypeObject* type, ValueCheck& check) {
    const bool text = c == 's' || c == 'r';
    const bool number = c == 'd' || c == 'i' || c == 'f';
    check = ValueCheck::none;
    if (type == &PyUnicode_Type) {
        return text;
    }
    if (type == &PyBool_Type) {
        return text || number;
    }
    if (type == &PyLong_Type) {
        check = ValueCheck::small_int;
        return text || number;
    }
    if (type == &PyFloat_Type) {
        if (c == 'd' || c == 'i') {
            check = ValueCheck::finite_float;
        }
        return text || number;
    }
    return false;
}

bool is_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// The conversions of a format made of plain conversions
// only: "%%", or '%', flags, a width and a precision of at most three
// digits each, and one of d, i, s, r, f. False for anything else: '*', a
// mapping key, a length modifier, other conversions, a '%' at the end, or
// more conversions than are judged.
bool plain_conversions(PyObject* format, Py_UCS4 (&conversions)[kMaxJudged], Py_ssize_t& count) {
    TextChars text;
    if (!text.open(format)) {
        raise_current();
    }
    const Py_ssize_t n = text.size();
    count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (text[i] != '%') {
            continue;
        }
        if (++i < n && text[i] == '%') {
            continue;
        }
        while (i < n && (text[i] == '-' || text[i] == '+' || text[i] == ' ' || text[i] == '#' ||
                         text[i] == '0')) {
            ++i;
        }
        for (int digits = 0; i < n && is_digit(text[i]); ++digits, ++i) {
            if (digits == 3) {
                return false;
            }
        }
        if (i < n && text[i] == '.') {
            ++i;
            for (int digits = 0; i < n && is_digit(text[i]); ++digits, ++i) {
                if (digits == 3) {
                    return false;
                }
            }
        }
        if (i >= n || count == kMaxJudged) {
            return false;
        }
        const Py_UCS4 c = text[i];
        if (c != 'd' && c != 'i' && c != 's' && c != 'r' && c != 'f') {
            return false;
        }
        conversions[count++] = c;
    }
    return true;
}

}  // namespace

struct PercentCall::Entry {
    Ref format;  // held: while it is here, no other str has its address
    Py_ssize_t count = 0;
    PyTypeObject* types[kMaxJudged];  // built-in classes, alive for the process
    ValueCheck checks[kMaxJudged];
    bool harmless = false;
#if !LM_STABLE_ABI
    // What percent_pieces finds of the format with `count` arguments, in
    // order: its literal runs (from, size; none empty) and its conversions
    // (size 0, `conversion` of the argument `from`). `split` is false when
    // it finds nothing there.
    struct Step {
        Py_ssize_t from, size;
        char conversion;
    };
    Step steps[PercentPieces::kMaxPieces];
    int step_count = 0;
    bool split = false;

    void split_format() {
        split = false;
        step_count = 0;
        PyObject* f = format.get();
        if (!PyUnicode_IS_ASCII(f) || count > PercentPieces::kMaxNumbers) {
            return;
        }
        const char* data = static_cast<const char*>(PyUnicode_DATA(f));
        const auto step = [this](Py_ssize_t from, Py_ssize_t size, char conversion) {
            if (step_count == PercentPieces::kMaxPieces) {
                return false;
            }
            steps[step_count++] = {from, size, conversion};
            return true;
        };
        split = walk_conversions(
            data, PyUnicode_GET_LENGTH(f), count, true,
            [&](const char* from, Py_ssize_t size) { return size == 0 || step(from - data, size, 0); },
            [&](char conversion, int index) { return step(index, 0, conversion); });
    }
#endif

    // The verdict for `format` with arguments of the classes of `args`;
    // asked after that formatting succeeded.
    void judge(PyObject* new_format, PercentArgs args) {
        harmless = false;
#if !LM_STABLE_ABI
        split = false;
#endif
        format = Ref::retain(new_format);
        count = static_cast<Py_ssize_t>(args.size());
        for (Py_ssize_t i = 0; i < count; ++i) {
            types[i] = Py_TYPE(args[static_cast<std::size_t>(i)]);
        }
        Py_UCS4 conversions[kMaxJudged];
        Py_ssize_t converted = 0;
        harmless = plain_conversions(format.get(), conversions, converted) && converted == count;
        for (Py_ssize_t i = 0; harmless && i < count; ++i) {
            harmless = judged_conversion(conversions[i], types[i], checks[i]);
        }
#if !LM_STABLE_ABI
        split_format();  // the format is ready: plain_conversions read it
#endif
    }
};

namespace {

// The verdicts, one per format object's address (the last one judged
// there).
struct KnownFormats {
    static constexpr int kBits = 6;
    PercentCall::Entry entries[1 << kBits];

    PercentCall::Entry& slot(PyObject* format) {
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(format));
        return entries[(address * 0x9E3779B97F4A7C15ULL) >> (64 - kBits)];
    }
};

bool passes(ValueCheck check, PyObject* value) {
    switch (check) {
        case ValueCheck::none:
            return true;
        case ValueCheck::small_int: {
            int overflow = 0;
            long long v = 0;
            if (compact_int(value, v)) {
                return true;  // one word's digits: far fewer than 19
            }
            v = PyLong_AsLongLongAndOverflow(value, &overflow);
            // 19 digits at most: below 10**18 in magnitude.
            return overflow == 0 && v > -1000000000000000000LL && v < 1000000000000000000LL;
        }
        case ValueCheck::finite_float:
            return std::isfinite(PyFloat_AS_DOUBLE(value));
    }
    return false;
}

}  // namespace

PercentCall::PercentCall(PyObject* format, PercentArgs args) : format_(format), args_(args) {
    if (!PyUnicode_CheckExact(format)) {
        return;
    }
    const auto count = static_cast<Py_ssize_t>(args.size());
    if (count > kMaxJudged) {
        return;
    }
    entry_ = &process_state<KnownFormats>().slot(format);
    if (entry_->format.get() != format || entry_->count != count) {
        return;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (Py_TYPE(args[static_cast<std::size_t>(i)]) != entry_->types[i]) {
            return;
        }
    }
    known_ = true;
    if (!entry_->harmless) {
        return;
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!passes(entry_->checks[i], args[static_cast<std::size_t>(i)])) {
            return;
        }
    }
    harmless_ = true;
}

void PercentCall::remember() {
    if (entry_ != nullptr && !known_) {
        entry_->judge(format_, args_);
        known_ = true;
    }
}

#if !LM_STABLE_ABI

bool percent_pieces(PyObject* format, PercentArgs args, PercentPieces& out) {
    out.count = 0;
    out.ascii_length = 0;
    out.texts = 0;
    if (!PyUnicode_CheckExact(format)) {
        return false;
    }
    const auto count = static_cast<Py_ssize_t>(args.size());
    // The split of this very format, found when its verdict was taken: the
    // format is then a ready ASCII str, with at most kMaxNumbers arguments.
    const PercentCall::Entry& known = process_state<KnownFormats>().slot(format);
    if (known.split && known.format.get() == format && known.count == count) {
        const char* data = static_cast<const char*>(PyUnicode_DATA(format));
        for (int i = 0; i < known.step_count; ++i) {
            const PercentCall::Entry::Step& step = known.steps[i];
            const bool added =
                step.conversion == 0
                    ? add_piece(out, data + step.from, step.size, nullptr)
                    : add_argument(out, args[static_cast<std::size_t>(step.from)], step.conversion,
                                   static_cast<int>(step.from));
            if (!added) {
                return false;
            }
        }
        return true;
    }
    if (!text_ready(format) || !PyUnicode_IS_ASCII(format) || count > PercentPieces::kMaxNumbers) {
        return false;
    }
    const char* data = static_cast<const char*>(PyUnicode_DATA(format));
    return walk_conversions(
        data, PyUnicode_GET_LENGTH(format), count, true,
        [&out](const char* from, Py_ssize_t size) { return add_piece(out, from, size, nullptr); },
        [&](char conversion, int index) {
            return add_argument(out, args[static_cast<std::size_t>(index)], conversion, index);
        });
}

#endif  // !LM_STABLE_ABI

}  // namespace lm
