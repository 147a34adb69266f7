// Commands for the presentation given on a thread of a view's own (the web
// view's, the cluster link's), taken on the listener's: a small ring, and a
// wake channel that makes the listener's wait see them.
#pragma once

#include "display/view.h"
#include "platform/listener_platform.h"

#include <array>
#include <atomic>
#include <cstddef>

// The commands the listener has not taken yet; more are dropped (a person
// cannot press keys faster than the listener takes them).
constexpr std::size_t MOST_WAITING_COMMANDS = 64;

struct command_ring {
    wake_channel wake {NO_SOCKET, NO_SOCKET};
    // Written by the giving threads one at a time (giving), read by the
    // listener's alone.
    std::array<presentation_command, MOST_WAITING_COMMANDS> commands {};
    std::atomic_flag giving = ATOMIC_FLAG_INIT;
    std::atomic<std::size_t> given {0};
    std::atomic<std::size_t> taken {0};
    std::atomic<bool> wake_pending {false};
};

// False, with the reason reported under `option`, when no wake channel can be had.
bool open_command_ring(command_ring& ring, const char* option);
void close_command_ring(command_ring& ring);

// Wakes the listener once for all that comes until it takes its input;
// from any thread.
void wake_listener(command_ring& ring);
// From any giving thread; the command is dropped when the ring is full.
void give_command(command_ring& ring, presentation_command command);

// On the listener's thread, before it looks at what was given: nothing
// given after is missed.
void clear_wake(command_ring& ring);
// Every command given, each to `act`.
void take_commands(command_ring& ring, command_sink act);
