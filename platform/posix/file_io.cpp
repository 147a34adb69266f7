#include "../file_io.h"

#include "file_calls.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

file_calls system_file_calls = {::read, ::write, ::poll};

namespace {

// O_NONBLOCK belongs to the open file description, so a program that ran
// before on the same terminal or pipe can leave standard input or output
// non-blocking. Having no data yet, or no room yet, is then no failure: wait
// until there is. Returns false only when the wait itself fails.
bool wait_until_ready(int handle, short events)
{
    pollfd watched {handle, events, 0};
    for (;;) {
        if (system_file_calls.poll(&watched, 1, -1) >= 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

bool is_not_ready(int code)
{
    return code == EAGAIN || code == EWOULDBLOCK;
}

// A read that failed: tried again after a signal, or once a non-blocking
// source has data; reported otherwise.
[[gnu::cold, gnu::noinline]] long read_after_failure(file_number handle, char* buffer, std::size_t size)
{
    for (;;) {
        if (errno != EINTR && !(is_not_ready(errno) && wait_until_ready(handle, POLLIN)))
            return -1;
        const ssize_t result = system_file_calls.read(handle, buffer, size);
        if (result >= 0)
            return static_cast<long>(result);
    }
}

} // namespace

// POSIX files are shared for reading and writing by nature; only a directory,
// which open() accepts for reading, has to be turned away here.
file_number open_file_for_reading(const char* name)
{
    const int handle = ::open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (handle < 0)
        return NO_FILE;
    struct stat status {};
    if (::fstat(handle, &status) != 0 || S_ISDIR(status.st_mode)) {
        ::close(handle);
        return NO_FILE;
    }
    return handle;
}

file_number standard_input()
{
    return STDIN_FILENO;
}

long read_file(file_number handle, char* buffer, std::size_t size)
{
    const ssize_t result = system_file_calls.read(handle, buffer, size);
    if (result >= 0)
        return static_cast<long>(result);
    return read_after_failure(handle, buffer, size);
}

bool write_output(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = system_file_calls.write(STDOUT_FILENO, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (written == 0 ||
                   (errno != EINTR && !(is_not_ready(errno) && wait_until_ready(STDOUT_FILENO, POLLOUT)))) {
            return false;
        }
    }
    return true;
}

void close_file(file_number handle)
{
    ::close(handle);
}

void ignore_broken_pipes()
{
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
}
