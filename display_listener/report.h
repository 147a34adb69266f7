// Report lines: one line each, on standard error by default, or wherever
// the display in use wants them (the screen has a status line for them).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// The longest report line, its NUL included; longer ones are cut.
constexpr std::size_t REPORT_LINE_SIZE = 512;

using report_sink = void (*)(const char* line);

void set_report_sink(report_sink sink);

// The compiler checks every call's format as printf's.
[[gnu::format(printf, 1, 2)]] void report(const char* format, ...);

// A line that a peer can cause again and again (a refused command, a refused
// connection, a message dropped) is written at most once a second for its
// kind; the next one written counts those left out in between. One limit a
// kind, shared by every thread that writes it.
struct report_limit {
    std::atomic<std::uint64_t> next_us {0};
    std::atomic<std::uint64_t> left_out {0};
};

constexpr std::uint64_t REPORT_LIMIT_US = 1'000'000;

// `now_us` is the caller's clock, so that a test's own clock serves too.
[[gnu::format(printf, 3, 4)]] void report_limited(report_limit& limit, std::uint64_t now_us, const char* format,
                                                  ...);

// The line report_limited would write, into `line`, for a thread whose
// lines the listener's thread writes (the sink is that thread's alone);
// false when the limit left it out.
[[gnu::format(printf, 4, 0)]] bool format_limited(report_limit& limit, std::uint64_t now_us,
                                                  char (&line)[REPORT_LINE_SIZE], const char* format,
                                                  va_list arguments);

// Writes a line to standard error, as the default sink does.
void report_to_standard_error(const char* line);
