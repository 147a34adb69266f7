// One client's connection: its stream split at each NUL into words, each
// word given to the display and answered, and the counts of what arrived.
#pragma once

#include "display.h"
#include "listener_platform.h"
#include "options.h"

#include <cstddef>

// A word longer than this reaches the display in pieces of this size.
constexpr std::size_t WORD_PIECE_SIZE = 1024;

// Serves the client on `socket` until it leaves, fails or is dropped,
// then closes the connection and reports its counts. A record file that
// fails is closed, and `record_fd` set to -1. Returns quit when the
// display asked to leave meanwhile.
display_step serve_connection(socket_handle socket, const char* peer, const listener_options& options,
                              display& shown, int& record_fd);

// Waits until `socket` is readable while the display's keys are served too;
// quit when the display asks to leave meanwhile.
display_step wait_serving_display(socket_handle socket, display& shown);
