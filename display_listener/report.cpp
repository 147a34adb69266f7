/*
 * Formats printf-style messages into fixed buffers on the stack and hands each finished line to
 * one replaceable sink, standard error at first. Limited reports first pass an atomic gate: the
 * caller that wins it writes, and the losers only add to a count that the next written line
 * carries.
 */
#include "report.h"

#include "platform/listener_platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

report_sink current_sink = report_to_standard_error;

} // namespace

void set_report_sink(report_sink sink)
{
    current_sink = sink;
}

void report_to_standard_error(const char* line)
{
    // Fits 511 characters of text, the newline and the NUL: 513 bytes.
    char with_newline[REPORT_LINE_SIZE + 1];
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

namespace {

// Only the caller that moves the limit's next time on writes; the others
// of the same second are counted.
bool takes_the_second(report_limit& limit, std::uint64_t now_us)
{
    std::uint64_t next = limit.next_us.load(std::memory_order_relaxed);
    // The new second runs from this write: a line at 5,200,000 holds others back until 6,200,000.
    // A weak exchange could fail with no rival, and the line would be lost.
    return now_us >= next &&
           limit.next_us.compare_exchange_strong(next, now_us + REPORT_LIMIT_US, std::memory_order_relaxed);
}

} // namespace

void report_limited(report_limit& limit, std::uint64_t now_us, const char* format, ...) // NOLINT(cert-dcl50-cpp)
{
    char line[REPORT_LINE_SIZE];
    va_list arguments;
    va_start(arguments, format);
    const bool taken = format_limited(limit, now_us, line, format, arguments);
    va_end(arguments);
    if (taken)
        current_sink(line);
}

bool format_limited(report_limit& limit, std::uint64_t now_us, char (&line)[REPORT_LINE_SIZE], const char* format,
                    va_list arguments)
{
    if (!takes_the_second(limit, now_us)) {
        limit.left_out.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    // The count goes at the end, where a line cut short still keeps it.
    char count[64] = "";
    // Reading and zeroing in one step keeps a concurrent increment for this line or the next.
    std::uint64_t left_out = limit.left_out.exchange(0, std::memory_order_relaxed);
    if (left_out > 0)
        static_cast<void>(std::snprintf(count, sizeof count, " (%llu more like it left out)",
                                        static_cast<unsigned long long>(left_out)));
    // With 5 left out the suffix takes 26 characters, so room is 486: 485 of text, 26 of suffix
    // and the NUL fill all 512.
    std::size_t room = sizeof line - std::char_traits<char>::length(count);
    int length = std::vsnprintf(line, room, format, arguments);
    if (length < 0)
        return false;
    // vsnprintf returns the uncut length, so a cut text ends at room - 1.
    std::size_t written = static_cast<std::size_t>(length) < room ? static_cast<std::size_t>(length) : room - 1;
    std::memcpy(line + written, count, std::char_traits<char>::length(count) + 1);
    return true;
}
