#include "command_ring.h"

#include "report.h"

bool open_command_ring(command_ring& ring, const char* option)
{
    if (open_wake_channel(ring.wake))
        return true;
    report("display_listener: %s: no wake channel: %s", option, last_error_text());
    return false;
}

void close_command_ring(command_ring& ring)
{
    if (ring.wake.waited != NO_SOCKET)
        close_wake_channel(ring.wake);
}

void wake_listener(command_ring& ring)
{
    if (!ring.wake_pending.exchange(true))
        wake_up(ring.wake);
}

// The giving threads take turns, which costs nothing at the pace a person
// presses keys.
void give_command(command_ring& ring, presentation_command command)
{
    while (ring.giving.test_and_set(std::memory_order_acquire)) {
    }
    const std::size_t given = ring.given.load();
    const bool room = given - ring.taken.load() < MOST_WAITING_COMMANDS;
    if (room) {
        ring.commands[given % MOST_WAITING_COMMANDS] = command;
        ring.given.store(given + 1);
    }
    ring.giving.clear(std::memory_order_release);
    if (room)
        wake_listener(ring);
}

// Drained first: a wake written between clearing the flag and draining
// would be drained with the flag left set, and no later command would wake
// the listener again.
void clear_wake(command_ring& ring)
{
    drain_wake(ring.wake);
    ring.wake_pending.store(false);
}

void take_commands(command_ring& ring, command_sink act)
{
    std::size_t taken = ring.taken.load();
    for (std::size_t given = ring.given.load(); taken != given; ++taken)
        act(ring.commands[taken % MOST_WAITING_COMMANDS], 0);
    ring.taken.store(taken);
}
