// The read call beneath files and standard input, in a table a test may
// replace to see how much every read asks for, as the socket calls are.
#pragma once

#include <cstddef>
#include <sys/types.h>

struct file_calls {
    ssize_t (*read)(int, void*, std::size_t);
};
extern file_calls system_file_calls;
