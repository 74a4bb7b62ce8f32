// Straight to the descriptor (descriptor_write.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/ref.hpp"

namespace lm::logger::direct_road {

// ---- straight to the descriptor (descriptor_write.cpp) ----------------------------

// A text stream proved to be an exact TextIOWrapper over an exact
// BufferedWriter (or none) over an open exact FileIO, no method of any of them
// replaced on the instance, in the standard UTF-8 codec with an error
// handler the codec applies itself.
struct ProvenStream {
    Ref stream, raw, errors;
    Ref buffer;  // the BufferedWriter between them; empty over the file itself
    int fd = -1;
    bool regular = false;  // fstat: a regular file
    bool pipe = false;     // fstat: a pipe or FIFO
    // The FileIO's instance dict holds neither `flush` nor `__IOBase_closed`
    // (held while the proof is: the proof watches that dict).
    bool file_dict_plain = false;
    // A seek of the descriptor to its end has just succeeded, with nothing
    // run since: it is still one the system can seek in.
    bool seeked = false;
    // text_stream_idle answered yes as the stream was proved, and nothing
    // has run since: its flush() would find nothing to do.
    bool idle = false;
};

// Whether a text stream with this encoding keeps no encoder state that a
// seek would reset: the standard UTF-8 codec.
bool stateless_encoding(PyObject* encoding);
// No key of obj's instance dict stands in for one of these methods.
bool methods_plain(PyObject* obj, std::initializer_list<PyObject*> methods);

// Proves `stream`, setting all of `out`; false (nothing raised) when it is
// anything else.
bool prove_stream(PyObject* stream, ProvenStream& out);

// Writes `line` encoded as the stream would encode it, "\n" as os.linesep
// when `translate`, to the end, straight to the descriptor; the stream
// must hold nothing pending. False when nothing was written and the
// stream's own write must run instead (its encoder or its first write
// fails: it raises what it raises). After a partial write, what is left
// goes to the stream's binary buffer and its flush, which raise what they
// raise and leave the stream as a short write of its own would; raises
// when a signal handler raises during an interrupted write.
bool write_line(const ProvenStream& p, PyObject* line, bool translate);
// Writes `size` bytes, the line as the stream encodes it, as write_line
// writes them.
bool write_bytes(const ProvenStream& p, const char* data, std::size_t size);

// The descriptor's end offset, with the lock held, for a regular file;
// false when the raw file's own seek must answer. Marks `p` as seeked when
// it succeeds.
bool seek_end(ProvenStream& p, std::int64_t& end);

}  // namespace lm::logger::direct_road
