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
#include <limits.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace lm {

DescriptorKind descriptor_kind(int fd) {
    DescriptorKind kind;
#ifdef _WIN32
    struct _stat64 st;
    if (_fstat64(fd, &st) != 0) {
        return kind;
    }
    kind.regular = (st.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return kind;
    }
    kind.regular = S_ISREG(st.st_mode);
    kind.pipe = S_ISFIFO(st.st_mode);
#endif
    kind.known = true;
    return kind;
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
    auto once = [&] {
        errno = 0;
#ifdef _WIN32
        written = _write(fd, data, count);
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
    errno = 0;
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
