// The listener's clients: one served at a time, its stream split at each
// NUL into words, each word given to the display and answered; the ones
// that come meanwhile wait their turn in order.
#pragma once

#include "display/display.h"
#include "options.h"
#include "platform/listener_platform.h"

#include <cstdint>

constexpr std::uint16_t LISTENER_PORT = 32767;

// Serves the clients that connect to `listening`, one at a time, until the
// display asks to leave (0), accepting can never work again (1), or, with
// --once, the first client has gone (0). Each connection's end is reported
// with its counts. A record file that fails is closed, and `record_fd` set
// to -1.
int serve_clients(socket_handle listening, const listener_options& options, display& shown, int& record_fd);
