// Report lines: one line each, on standard error by default, or wherever
// the display in use wants them (the screen has a status line for them).
#pragma once

#include <cstddef>

// The longest report line, its NUL included; longer ones are cut.
constexpr std::size_t REPORT_LINE_SIZE = 512;

using report_sink = void (*)(const char* line);

void set_report_sink(report_sink sink);

// The compiler checks every call's format as printf's.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...);

// Writes a line to standard error, as the default sink does.
void report_to_standard_error(const char* line);
