// Writes and seeks on a file descriptor through the C runtime, for callers
// that have proved a Python file object would make the same system calls.
//
// The calls are the C runtime's (write, lseek, poll, fcntl, or _write,
// _lseeki64, _fstat64 with MSVC; on Linux the write is the system call
// itself, through syscall()), none newer than glibc 2.28 has; nothing
// here raises. A failure answers the errno value, so that
// the caller can let the Python object repeat the call and raise exactly
// what it raises.
#pragma once

#include <cstddef>
#include <cstdint>

namespace lm {

// What a descriptor is, from the st_mode that fstat gave for it (read
// once, through the interpreter's os.fstat).
struct DescriptorKind {
    bool regular = false;  // a regular file (not a pipe, terminal, socket)
    bool pipe = false;     // a pipe or FIFO
};
DescriptorKind kind_from_mode(unsigned long mode);

// Whether a descriptor found to be of a kind still is, asked of the system
// now with one call that never waits: between two records the descriptor
// may have been made another file's (os.dup2), while the file object above
// it stays the same. False on any doubt.
//
// still_seekable: lseek(fd, 0, SEEK_CUR) succeeds, which the system
// refuses on a pipe, FIFO, socket or terminal: the kinds whose writes wait
// for another party. What it allows is a file, a storage device or the
// like of /dev/null.
bool still_seekable(int fd);
// still_pipe: the descriptor is a pipe or FIFO.
bool still_pipe(int fd);

// The largest write to a pipe that the system makes whole or not at all
// (PIPE_BUF); 0 where that is not known.
std::size_t whole_pipe_write();

// Whether a pipe has room now for a write of up to whole_pipe_write()
// bytes, so that such a write does not wait for the reader (poll with no
// timeout). False where that cannot be asked, or on any doubt.
bool pipe_has_room(int fd);

// Writes up to `size` bytes once (no retry). Returns the count written, or
// -1 with the errno value in `error`. `release_gil`: the interpreter lock
// is released around the call (the caller holds it).
std::ptrdiff_t write_once(int fd, const char* data, std::size_t size, bool release_gil,
                          int& error);

// lseek(fd, 0, SEEK_END) with the lock held: the new offset, or -1 with
// the errno value in `error`.
std::int64_t seek_to_end(int fd, int& error);

// errno's value for an interrupted call.
bool interrupted(int error);

}  // namespace lm
