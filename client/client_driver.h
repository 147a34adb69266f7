// The whole run of wordfeed: ask for the display listener's host, connect to
// it once, then send one named file after another until standard input ends.
#pragma once

#include <cstdint>

inline constexpr std::uint16_t LISTENER_PORT = 32767;

// Runs the client. Returns 0 on every path, failures included: each failure
// has already been reported on the console.
int run_client();
