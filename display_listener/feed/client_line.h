// The clients accepted while another is served, waiting their turn in
// order, and the listening socket they come through.
#pragma once

#include "display/display.h"
#include "platform/listener_platform.h"

#include <cstddef>

// Clients accepted while another is served, and held in order; those that
// come beyond them wait in the system's backlog of the listening socket.
constexpr std::size_t MOST_QUEUED = 8;

struct waiting_client {
    socket_handle socket;
    char peer[PEER_NAME_SIZE];
};

// Takes `listening`, and registers it with the listener's loop: whoever
// comes while the line has room is accepted into it, and `shown` told.
void open_client_line(socket_handle listening, display& shown);
std::size_t clients_in_line();
// The same once those who left before their turn (closed, reset, ended) are
// dropped from the line, each with a report line.
std::size_t clients_still_in_line();
// True once accepting can never work again.
bool line_broken();

// A client's turn: those that came with it wait from now on, and each
// newcomer is said until the turn ends.
void begin_turn();
void end_turn();

bool take_next_client(waiting_client& next);
void close_waiting_clients();
