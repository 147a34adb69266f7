#include "../file_io.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>

// Binary mode: the CRT's own text translation would otherwise run beneath
// the reader's, and differ from it on other platforms. _SH_DENYNO lets other
// programs go on reading and writing the file while it is read.
file_number open_file_for_reading(const char* name)
{
    const int handle = ::_sopen(name, _O_RDONLY | _O_BINARY, _SH_DENYNO);
    return handle < 0 ? NO_FILE : handle;
}

file_number standard_input()
{
    ::_setmode(0, _O_BINARY);
    return 0;
}

long read_file(file_number handle, char* buffer, std::size_t size)
{
    const unsigned count = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
    return ::_read(handle, buffer, count);
}

// Through the C stream in its text mode, so that every newline reaches the
// console, file or pipe as CR LF.
bool write_output(const char* data, std::size_t size)
{
    return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0;
}

void close_file(file_number handle)
{
    ::_close(handle);
}

// Windows has no broken-pipe signal: a failed write simply returns an error.
void ignore_broken_pipes() {}
