// The calls beneath files and the standard streams, in a table a test may
// replace, as the socket calls are: to see how much every read asks for, or
// to give writes that find no room or take only part of a line.
#pragma once

#include <cstddef>
#include <poll.h>
#include <sys/types.h>

struct file_calls {
    ssize_t (*read)(int, void*, std::size_t);
    ssize_t (*write)(int, const void*, std::size_t);
    int (*poll)(pollfd*, nfds_t, int);
};
extern file_calls system_file_calls;
