#include "../file_io.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <climits>
#include <cstdio>

namespace {

// A console is read in UTF-16 and handed on as UTF-8, so that a name typed
// in any script arrives whole, whatever the console's code page. A pipe or
// a file is read as its bytes.
HANDLE console_input = INVALID_HANDLE_VALUE;

constexpr DWORD CONSOLE_UNITS = 256;
char console_bytes[CONSOLE_UNITS * 3]; // each UTF-16 unit is at most three UTF-8 bytes
std::size_t console_start = 0;
std::size_t console_end = 0;
wchar_t held_high_surrogate = 0; // the first half of a character whose second is not read yet

bool is_high_surrogate(wchar_t unit)
{
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// Reads what the console has typed into console_bytes. Returns false once
// the read has failed.
bool fill_from_console()
{
    wchar_t units[CONSOLE_UNITS];
    DWORD held = 0;
    if (held_high_surrogate != 0) {
        units[held++] = held_high_surrogate;
        held_high_surrogate = 0;
    }
    DWORD count = 0;
    if (::ReadConsoleW(console_input, units + held, CONSOLE_UNITS - held, &count, nullptr) == 0)
        return false;
    count += held;
    if (count > held && is_high_surrogate(units[count - 1]))
        held_high_surrogate = units[--count];
    console_start = 0;
    console_end = 0;
    if (count > 0)
        console_end = static_cast<std::size_t>(::WideCharToMultiByte(
            CP_UTF8, 0, units, static_cast<int>(count), console_bytes, sizeof console_bytes, nullptr, nullptr));
    return true;
}

long read_console(char* buffer, std::size_t size)
{
    if (console_start == console_end && !fill_from_console())
        return -1;
    std::size_t count = console_end - console_start;
    if (count > size)
        count = size;
    for (std::size_t at = 0; at < count; ++at)
        buffer[at] = console_bytes[console_start + at];
    console_start += count;
    return static_cast<long>(count);
}

constexpr int NAME_UNITS = 1024;

// A name that reads as UTF-8 is UTF-8: what the console reader above hands
// on, and what a UTF-8 pipe or file holds. Other bytes, from a pipe or a
// file, are in the ANSI code page, as the C runtime has always taken names.
bool widen_name(const char* name, wchar_t* wide)
{
    return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, NAME_UNITS) > 0 ||
           ::MultiByteToWideChar(CP_ACP, 0, name, -1, wide, NAME_UNITS) > 0;
}

} // namespace

// Binary mode: the CRT's own text translation would otherwise run beneath
// the reader's, and differ from it on other platforms. _SH_DENYNO lets other
// programs go on reading and writing the file while it is read.
file_number open_file_for_reading(const char* name)
{
    wchar_t wide[NAME_UNITS];
    if (!widen_name(name, wide))
        return NO_FILE;
    const int handle = ::_wsopen(wide, _O_RDONLY | _O_BINARY, _SH_DENYNO);
    return handle < 0 ? NO_FILE : handle;
}

file_number standard_input()
{
    ::_setmode(0, _O_BINARY);
    const auto input = reinterpret_cast<HANDLE>(::_get_osfhandle(0));
    DWORD mode = 0;
    if (input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &mode) != 0)
        console_input = input;
    return 0;
}

long read_file(file_number handle, char* buffer, std::size_t size)
{
    if (handle == 0 && console_input != INVALID_HANDLE_VALUE)
        return read_console(buffer, size);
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
