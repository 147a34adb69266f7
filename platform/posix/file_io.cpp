#include "../file_io.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    for (;;) {
        const ssize_t result = ::read(handle, buffer, size);
        if (result >= 0 || errno != EINTR)
            return static_cast<long>(result);
    }
}

void close_file(file_number handle)
{
    ::close(handle);
}

void ignore_broken_pipes()
{
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
}
