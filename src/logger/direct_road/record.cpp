// The Record: what the lines need, and the LogRecord once needed.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "logger/direct_road/record.hpp"

#include "core/interpreter.hpp"
#include "core/percent.hpp"
#include "core/state.hpp"
#include "logger/direct_road/builder.hpp"
#include "logger/direct_road/text.hpp"

namespace lm::logger::direct_road {

// ---- the record -------------------------------------------------------------------------

PyObject* Record::message() {
    if (args_ == nullptr) {
        return message_;
    }
    if (!formatted_message_) {
        formatted_message_ = percent_format(message_, args_->varargs_or_null());
        if (!text_ready(formatted_message_.get())) {
            raise_current();
        }
    }
    return formatted_message_.get();
}

template <class Finish>
bool Record::compose(Format format, PyObject* terminator, Finish&& finish) {
    GlobalLayer& g = global_layer();
    PyObject* levelname = level_name();
    // The location may call os.path.basename: taken before anything of
    // the shared caches is borrowed.
    if (levelname == nullptr ||
        (format == Format::detailed && (!location() || !thread_name_))) {
        return false;
    }
    ensure_second(g, second_);
    Ref day_time = g.day_time;
    // ",%03d] [" of the milliseconds
    char msecs[32];
    char* msecs_end = msecs + sizeof msecs;
    msecs_end[-3] = ']';
    msecs_end[-2] = ' ';
    msecs_end[-1] = '[';
    char* at = decimal(msecs_, msecs_end - 3, 3);
    *--at = ',';
    Builder b;
    b.add("[", 1);
    b.add(day_time.get());
    b.add(at, msecs_end - at);
    char lineno[32];
    if (format == Format::detailed) {
        b.add(thread_name_.get());
        b.add("] [", 3);
        b.add(levelname);
        b.add("] [", 3);
        b.add(basename_);
        b.add(":", 1);
        b.add(funcname_);
        char* end = lineno + sizeof lineno;
        end[-2] = ']';
        end[-1] = ' ';
        char* first = decimal(lineno_, end - 2);
        *--first = ':';
        b.add(first, end - first);
    } else {
        b.add(levelname);
        b.add("] ", 2);
    }
    b.add(message());
    if (terminator != nullptr) {
        b.add(terminator);
    }
    formatted_ = true;
    finish(b);
    return true;
}

Ref Record::make_line(Format format, PyObject* terminator) {
    Ref line;
    compose(format, terminator, [&](const Builder& b) { line = b.finish(); });
    return line;
}

namespace {

// The UTF-8 of a line's texts that stay the same from record to record,
// each kept with the strs it was made from (held, so that no other str
// has their addresses meanwhile, and a str does not change): what the
// bytes of a line are put together from in a few moves.
struct MadeBytes {
    std::string bytes;
    bool made = false;  // false: a text holds a lone surrogate
};

// The UTF-8 of `texts` between the ASCII `joints` into `out`: texts[i]
// follows joints[i], and the last joint ends it.
template <std::size_t N>
void make_bytes_of(MadeBytes& out, PyObject* const (&texts)[N], const char* const (&joints)[N + 1]) {
    std::size_t most = 0;
    for (std::size_t i = 0; i <= N; ++i) {
        most += std::strlen(joints[i]);
        if (i < N) {
            if (!text_ready(texts[i])) {
                raise_current();
            }
            most += utf8_most(texts[i]);
        }
    }
    out.bytes.resize(most);
    char* const begin = out.bytes.data();
    char* at = begin;
    out.made = true;
    for (std::size_t i = 0; i <= N; ++i) {
        at = put_bytes(at, joints[i], std::strlen(joints[i]));
        if (i < N && !put_utf8(at, texts[i])) {
            out.made = false;
            out.bytes.clear();
            return;
        }
    }
    out.bytes.resize(static_cast<std::size_t>(at - begin));
}

// "[", the second's text and ",": per text of the second that the global
// layer holds.
struct SecondBytes {
    Ref day_time;
    MadeBytes made;
};

// Of a detailed line, "] [" thread "] [" level "] [" basename ":" function
// ":" line "] ", per the four texts and the line number; of a simple line,
// "] [" level "] ", per level name.
struct SiteKey {
    Ref thread, level, basename, funcname;  // only level for the simple format
    int lineno = 0;

    bool is(PyObject* t, PyObject* l, PyObject* b, PyObject* f, int n) const {
        return level.get() == l && thread.get() == t && basename.get() == b &&
               funcname.get() == f && lineno == n;
    }
};
struct SiteBytes {
    SiteKey key;
    MadeBytes made;
};

struct LineParts {
    SecondBytes second;
    static constexpr int kSites = 16;
    SiteBytes sites[kSites];

    SiteBytes& slot(PyObject* t, PyObject* l, PyObject* b, PyObject* f, int n) {
        const auto mix = (reinterpret_cast<std::uintptr_t>(t) ^ reinterpret_cast<std::uintptr_t>(l) ^
                          reinterpret_cast<std::uintptr_t>(b) ^ reinterpret_cast<std::uintptr_t>(f)) >>
                             4 ^
                         static_cast<std::uintptr_t>(n);
        return sites[mix % kSites];
    }
};

}  // namespace

bool Record::compose_bytes(Format format, LineBytes& out) {
    GlobalLayer& g = global_layer();
    PyObject* levelname = level_name();
    const bool detailed = format == Format::detailed;
    // The location may call os.path.basename: taken before anything of
    // the shared caches is borrowed.
    if (levelname == nullptr || (detailed && (!location() || !thread_name_))) {
        return false;
    }
    ensure_second(g, second_);
    Ref day_time = g.day_time;
    PercentPieces pieces;
    PyObject* whole = nullptr;  // the message, where it is not in pieces
    if (args_ == nullptr || formatted_message_ || !percent_pieces(message_, args_->extra_positional(), pieces)) {
        whole = message();
    }
    formatted_ = true;

    // From here on no code runs: what the caches let go is let go on
    // leaving, and their bytes are borrowed until then.
    LineParts& parts = process_state<LineParts>();
    Ref released_second;
    SiteKey released_site;
    SecondBytes& second = parts.second;
    if (second.day_time.get() != day_time.get()) {
        // Known by its text only once its bytes are made.
        released_second = std::move(second.day_time);
        PyObject* const texts[] = {day_time.get()};
        const char* const joints[] = {"[", ","};
        make_bytes_of(second.made, texts, joints);
        second.day_time = day_time;
    }
    PyObject* const thread = detailed ? thread_name_.get() : nullptr;
    PyObject* const basename = detailed ? basename_ : nullptr;
    PyObject* const funcname = detailed ? funcname_ : nullptr;
    const int lineno = detailed ? lineno_ : 0;
    SiteBytes& site = parts.slot(thread, levelname, basename, funcname, lineno);
    if (!site.key.is(thread, levelname, basename, funcname, lineno)) {
        released_site = std::move(site.key);
        site.key = SiteKey{};  // matches no line until its bytes are made
        if (detailed) {
            char number[32];
            char* const end = number + sizeof number;
            end[-3] = ']';
            end[-2] = ' ';
            end[-1] = '\0';
            char* first = decimal(lineno, end - 3);
            *--first = ':';
            PyObject* const texts[] = {thread, levelname, basename, funcname};
            const char* const joints[] = {"] [", "] [", "] [", ":", first};
            make_bytes_of(site.made, texts, joints);
        } else {
            PyObject* const texts[] = {levelname};
            const char* const joints[] = {"] [", "] "};
            make_bytes_of(site.made, texts, joints);
        }
        const auto held = [](PyObject* text) { return text != nullptr ? Ref::retain(text) : Ref(); };
        site.key = SiteKey{held(thread), Ref::retain(levelname), held(basename), held(funcname),
                           lineno};
    }
    if (!second.made.made || !site.made.made) {
        return false;
    }

    std::size_t most = second.made.bytes.size() + 24 + site.made.bytes.size() + 1;
    if (whole != nullptr) {
        most += utf8_most(whole);
    } else {
        most += static_cast<std::size_t>(pieces.ascii_length);
        for (int i = 0; pieces.texts > 0 && i < pieces.count; ++i) {
            if (PyObject* text = pieces.piece[i].text) {
                most += utf8_most(text);
            }
        }
    }
    char* at = out.room(most);
    at = put_bytes(at, second.made.bytes.data(), second.made.bytes.size());
    if (msecs_ >= 0 && msecs_ <= 999) {
        const auto ms = static_cast<int>(msecs_);
        at[0] = static_cast<char>('0' + ms / 100);
        at[1] = static_cast<char>('0' + ms / 10 % 10);
        at[2] = static_cast<char>('0' + ms % 10);
        at += 3;
    } else {
        // `%03d` of what a clock before 1970 gives.
        char digits[24];
        char* const end = digits + sizeof digits;
        const char* first = decimal(msecs_, end, 3);
        at = put_bytes(at, first, static_cast<std::size_t>(end - first));
    }
    at = put_bytes(at, site.made.bytes.data(), site.made.bytes.size());
    if (whole != nullptr) {
        if (!put_utf8(at, whole)) {
            return false;
        }
    } else {
        for (int i = 0; i < pieces.count; ++i) {
            const PercentPieces::Piece& p = pieces.piece[i];
            if (p.text != nullptr) {
                if (!put_utf8(at, p.text)) {
                    return false;
                }
            } else {
                at = put_bytes(at, p.ascii, static_cast<std::size_t>(p.length));
            }
        }
    }
    *at++ = '\n';
    out.written(at);
    return true;
}

bool Record::make_bytes(Format format, LineBytes& out) {
    PyObject* linesep = originals().linesep.get();
    if (linesep == nullptr || !PyUnicode_IS_ASCII(linesep)) {
        return false;
    }
    const char* newline = static_cast<const char*>(PyUnicode_DATA(linesep));
    const auto newline_size = static_cast<std::size_t>(PyUnicode_GET_LENGTH(linesep));
    if (newline_size == 1 && newline[0] == '\n') {
        return compose_bytes(format, out);
    }
    // A translating stream writes os.linesep for each "\n", the line's own
    // and those of its texts; in UTF-8, "\n" is the byte 0x0A alone.
    LineBytes plain;
    if (!compose_bytes(format, plain)) {
        return false;
    }
    const char* const begin = plain.data();
    const char* const end = begin + plain.size();
    const auto newlines = static_cast<std::size_t>(std::count(begin, end, '\n'));
    char* at = out.room(plain.size() + newlines * newline_size);
    for (const char* c = begin; c != end; ++c) {
        if (*c == '\n') {
            std::memcpy(at, newline, newline_size);
            at += newline_size;
        } else {
            *at++ = *c;
        }
    }
    out.written(at);
    return true;
}

const LineBytes* Record::line_bytes(Format format) {
    const int i = format == Format::detailed ? 1 : 0;
    if (bytes_made_[i] == Bytes::unmade) {
        bytes_made_[i] = make_bytes(format, bytes_[i]) ? Bytes::made : Bytes::none;
    }
    return bytes_made_[i] == Bytes::made ? &bytes_[i] : nullptr;
}

PyObject* Record::materialize() {
    if (record_) {
        return record_.get();
    }
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(
        PyFrame_GetCode(reinterpret_cast<PyFrameObject*>(caller()))));
    Ref filename = getattr(code.get(), LM_TEXT("co_filename"));
    Ref funcname = getattr(code.get(), LM_TEXT("co_name"));
    Ref lineno = getattr(caller(), LM_TEXT("f_lineno"));
    if (lineno.get() == Py_None) {
        lineno = integer(0);  // an instruction without a line: as in Logger.log
    }
    Ref name = getattr(named_, LM_TEXT("name"));
    Ref record = call_method(named_, LM_TEXT("makeRecord"),
                             {name.get(), level_, filename.get(), lineno.get(), message(),
                              Py_None, Py_None, funcname.get()});
    Ref created = Ref::steal(PyFloat_FromDouble(created_));
    Ref msecs = Ref::steal(PyFloat_FromDouble(static_cast<double>(msecs_)));
    // (created - _startTime) * 1000, or (ct - _startTime) / 1e6 in nanoseconds.
    Ref start = getattr(originals().logging.get(), LM_TEXT("_startTime"));
    Ref relative;
    if (originals().clock_ns) {
        Ref clock = Ref::steal(PyLong_FromLongLong(clock_ns_));
        Ref since = Ref::steal(PyNumber_Subtract(clock.get(), start.get()));
        Ref million = Ref::steal(PyFloat_FromDouble(1e6));
        relative = Ref::steal(PyNumber_TrueDivide(since.get(), million.get()));
    } else {
        Ref since = Ref::steal(PyNumber_Subtract(created.get(), start.get()));
        Ref thousand = integer(1000);
        relative = Ref::steal(PyNumber_Multiply(since.get(), thousand.get()));
    }
    setattr(record.get(), LM_TEXT("created"), created.get());
    setattr(record.get(), LM_TEXT("msecs"), msecs.get());
    setattr(record.get(), LM_TEXT("relativeCreated"), relative.get());
    if (formatted_) {
        ensure_second(global_layer(), second_);
        Ref tail = Ref::steal(PyUnicode_FromFormat(",%03d", static_cast<int>(msecs_)));
        Ref asctime = Ref::steal(PyUnicode_Concat(global_layer().day_time.get(), tail.get()));
        setattr(record.get(), LM_TEXT("message"), message());
        setattr(record.get(), LM_TEXT("asctime"), asctime.get());
    }
    record_ = record;
    return record_.get();
}

void Record::stamp() {
    // The clock is the original while the global layer holds.
    Originals& o = originals();
    if (o.clock_ns) {
        // ct = time.time_ns(); created = ct / 1e9
        // msecs = (ct % 1_000_000_000) // 1_000_000 + 0.0, and 0.0 when the
        // conversion to seconds rounded up into the next second.
        // time.time_ns is the original: its clock is read here as it reads it.
        const long long ns = system_clock_ns();
        clock_ns_ = ns;
        created_ = static_cast<double>(ns) / 1e9;
        long long rest = ns % 1000000000LL;
        long long whole_ns = ns / 1000000000LL;
        if (rest < 0) {
            rest += 1000000000LL;  // Python's % and // floor
            --whole_ns;
        }
        msecs_ = rest / 1000000LL;
        if (msecs_ == 999 && static_cast<long long>(created_) != whole_ns) {
            msecs_ = 0;
        }
    } else {
        // ct = time.time(); msecs = int((ct - int(ct)) * 1000) + 0.0
        // time.time is the original: its clock and its conversion to seconds.
        created_ = clock_seconds(system_clock_ns());
        const auto whole = static_cast<long long>(created_);
        msecs_ = static_cast<long long>((created_ - static_cast<double>(whole)) * 1000.0);
    }
    const auto whole = static_cast<long long>(created_);
    second_ = whole;
    if (static_cast<double>(whole) > created_) {
        --second_;  // localtime() floors
    }
}

PyObject* Record::caller() {
    if (!caller_) {
        PyFrameObject* back = PyFrame_GetBack(reinterpret_cast<PyFrameObject*>(frame_));
        caller_ = back != nullptr ? Ref::steal(reinterpret_cast<PyObject*>(back))
                                  : Ref::retain(frame_);
    }
    return caller_.get();
}

bool Record::location() {
    if (basename_ != nullptr) {
        return true;
    }
    PyFrameObject* frame = reinterpret_cast<PyFrameObject*>(caller());
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_GetCode(frame)));
    PyCodeObject* co = reinterpret_cast<PyCodeObject*>(code.get());
    // An instruction without a line number (the exit code of a `with`
    // block, where a signal handler may interrupt) gives line 0.
    const int lineno = std::max(0, line_number(frame, code.get()));
    if (!PyUnicode_CheckExact(co->co_filename) || !PyUnicode_CheckExact(co->co_name)) {
        return false;
    }
    PyObject* base = basename_of(global_layer(), co->co_filename);
    if (base == nullptr) {
        return false;
    }
    funcname_ = co->co_name;  // the frame holds its code, which holds its name
    lineno_ = lineno;
    basename_ = base;  // the cache keeps it for this record
    base_holder_ = Ref::retain(base);
    return true;
}

namespace {

// logging.getLevelName(level) as level_name() found it, remembered per
// level object while the two dicts it read are the layer's and unchanged.
struct LevelNameSeen {
    Ref level, name;
    Ref level_to_name, name_to_level;
    Proof proof;  // the two dicts
};
struct LevelNames : RoundRobin<LevelNameSeen, 4> {};

}  // namespace

PyObject* Record::level_name() {
    if (levelname_) {
        // Asked again for the record's other line: the same answer.
        return PyUnicode_CheckExact(levelname_.get()) ? levelname_.get() : nullptr;
    }
    GlobalLayer& g = global_layer();
    LevelNames& known = process_state<LevelNames>();
    if (const LevelNameSeen* seen = known.find([&](LevelNameSeen& e) {
            return e.level.get() == level_ && e.level_to_name.get() == g.level_to_name.get() &&
                   e.name_to_level.get() == g.name_to_level.get() && e.proof.still();
        })) {
        levelname_ = seen->name;  // a ready str: only such a name is remembered
        return levelname_.get();
    }
    PyObject* found = dict_item(g.level_to_name.get(), level_);
    if (found == nullptr || found == Py_None) {
        found = dict_item(g.name_to_level.get(), level_);
    }
    if (found != nullptr && found != Py_None) {
        levelname_ = Ref::retain(found);
    } else {
        levelname_ = Ref::steal(PyUnicode_FromFormat("Level %S", level_));
    }
    if (!PyUnicode_CheckExact(levelname_.get())) {
        return nullptr;
    }
    if (!text_ready(levelname_.get())) {
        raise_current();
    }
    // What the oldest entry held is let go only on leaving, once the new
    // entry is complete: letting go may run code.
    LevelNameSeen released;
    LevelNameSeen& e = known.replace();
    released = std::move(e);
    e = LevelNameSeen{};
    e.proof.add(g.level_to_name.get());
    e.proof.add(g.name_to_level.get());
    e.level = Ref::retain(level_);
    e.name = levelname_;
    e.level_to_name = g.level_to_name;
    e.name_to_level = g.name_to_level;
    return levelname_.get();
}

}  // namespace lm::logger::direct_road
