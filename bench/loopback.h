// The loopback connection every bench program talks over: 127.0.0.1, the
// listener's port, plain blocking sockets with the system's defaults.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t BENCH_PORT = 32767;

// Returns a socket connected to 127.0.0.1:BENCH_PORT, or -1 once the failure
// has been written to standard error.
int connect_to_loopback();

// Returns the socket of the first client accepted on 127.0.0.1:BENCH_PORT,
// or -1 once the failure has been written to standard error.
int accept_one_from_loopback();

// Writes "NAME: the system's reason" to standard error and returns `result`.
int report_failure(const char* name, int result);
