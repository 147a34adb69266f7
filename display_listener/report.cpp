/*
 * Formats each message into a stack buffer and passes it to the one current sink, which must copy
 * whatever it keeps past the call.
 */
#include "report.h"

#include "platform/listener_platform.h"

#include <cstdarg>
#include <cstdio>

namespace {

constexpr int STANDARD_ERROR = 2;

report_sink current_sink = report_to_standard_error;

} // namespace

void set_report_sink(report_sink sink)
{
    current_sink = sink;
}

void report_to_standard_error(const char* line)
{
    char with_newline[REPORT_LINE_SIZE + 1];
    // The precision takes at most 511 bytes of the line, so newline and NUL still fit in 513.
    int length =
        std::snprintf(with_newline, sizeof with_newline, "%.*s\n", static_cast<int>(REPORT_LINE_SIZE - 1), line);
    if (length > 0)
        write_all(STANDARD_ERROR, with_newline, static_cast<std::size_t>(length));
}

void report(const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    char line[REPORT_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length >= 0)
        current_sink(line);
}
