// The C runtime's descriptor calls, one implementation per platform family.
#include "core/descriptor.hpp"

#include <Python.h>

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/syscall.h>
#endif
#if defined(__linux__) && !defined(F_GETPIPE_SZ)
#define F_GETPIPE_SZ 1032  // Linux's own, where the C library's header lacks it
#endif

namespace lm {

DescriptorKind kind_from_mode(unsigned long mode) {
    // The file type bits of st_mode, alike on POSIX systems and in the
    // Windows C runtime.
    constexpr unsigned long kType = 0170000, kRegular = 0100000, kFifo = 0010000;
    DescriptorKind kind;
    kind.regular = (mode & kType) == kRegular;
    kind.pipe = (mode & kType) == kFifo;
    return kind;
}

bool still_seekable(int fd) {
#ifdef _WIN32
    // _lseeki64's answer on a pipe or a console is undefined there: the
    // type is asked instead.
    struct _stat64 st;
    return _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    return ::lseek(fd, 0, SEEK_CUR) >= 0;
#endif
}

bool still_pipe(int fd) {
#if defined(_WIN32)
    (void)fd;
    return false;
#elif defined(__linux__)
    // The pipe's capacity, which only a pipe or FIFO has. (fstat, linked
    // against a C library of 2021 or later, would need that library at run
    // time.)
    return ::fcntl(fd, F_GETPIPE_SZ) >= 0;
#else
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
#endif
}

std::size_t whole_pipe_write() {
#ifdef _WIN32
    return 0;
#else
    return PIPE_BUF;
#endif
}

bool pipe_has_room(int fd) {
#ifdef _WIN32
    (void)fd;
    return false;
#else
    struct pollfd p;
    p.fd = fd;
    p.events = POLLOUT;
    p.revents = 0;
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 &&
           (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
#endif
}

std::ptrdiff_t write_once(int fd, const char* data, std::size_t size, bool release_gil,
                          int& error) {
    std::ptrdiff_t written = -1;
    int saved = 0;
#ifdef _WIN32
    const unsigned count = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX
                                                                     : static_cast<unsigned>(size);
#else
    const std::size_t count = size > static_cast<std::size_t>(SSIZE_MAX)
                                  ? static_cast<std::size_t>(SSIZE_MAX)
                                  : size;
#endif
    // errno is read only when the call fails, which sets it.
    auto once = [&] {
#if defined(_WIN32)
        written = _write(fd, data, count);
#elif defined(__linux__) && defined(SYS_write)
        // The system call itself: the C library's write() is a
        // cancellation point, and with more than one thread in the process
        // it switches cancellation on and off around every call. No
        // thread that runs Python code may be cancelled, so that does
        // nothing here but cost.
        written = static_cast<std::ptrdiff_t>(::syscall(SYS_write, fd, data, count));
#else
        written = ::write(fd, data, count);
#endif
        saved = errno;
    };
    if (release_gil) {
        Py_BEGIN_ALLOW_THREADS
        once();
        Py_END_ALLOW_THREADS
    } else {
        once();
    }
    error = written < 0 ? saved : 0;
    return written;
}

std::int64_t seek_to_end(int fd, int& error) {
#ifdef _WIN32
    const std::int64_t at = _lseeki64(fd, 0, SEEK_END);
#else
    const std::int64_t at = static_cast<std::int64_t>(::lseek(fd, 0, SEEK_END));
#endif
    error = at < 0 ? errno : 0;
    return at;
}

bool interrupted(int error) { return error == EINTR; }

}  // namespace lm
