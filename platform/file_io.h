// Files and standard input as raw byte sources, the same on every platform.
// Text rules (CR LF, Ctrl-Z) are applied above this layer, never here.
#pragma once

#include <cstddef>

using file_number = int;
inline constexpr file_number NO_FILE = -1;

// Opens an existing file for reading only, at offset 0, shared for reading
// and writing with other programs. Never creates or truncates. A directory
// fails like a missing file. Returns NO_FILE on any failure.
file_number open_file_for_reading(const char* name);

// Standard input, switched to raw bytes where the platform would translate.
file_number standard_input();

// Reads up to `size` bytes. Returns the count, 0 at the end of the data, or a
// negative value on a read error. A source left non-blocking by another
// program is waited for until it has data: having none yet is no end.
long read_file(file_number handle, char* buffer, std::size_t size);

// Hands all `size` bytes to standard output, in one write where the system
// takes them whole; a full non-blocking output is waited for. Returns false
// once the output has failed.
bool write_output(const char* data, std::size_t size);

void close_file(file_number handle);

// Lets a write to a closed pipe or connection fail with an error instead of
// ending the process.
void ignore_broken_pipes();
