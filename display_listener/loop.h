// The listener's one wait. Whoever waits for something registers it here:
// the feed its sockets (the client served, the listening socket while the
// line has room), the presentation its deadline, each view its input. One
// pass waits once, until the nearest deadline, and calls what is ready.
// Nothing else in the listener waits on the platform.
#pragma once

#include "platform/listener_platform.h"

#include <cstdint>

enum class loop_step { go_on, quit };

// Why a source is called: its handle is ready, its deadline has come, or a
// signal has come (which any input may be waiting for).
enum class loop_wake { handle_ready, due, signal };

// What a source waits for now: a handle readable (or with room to send,
// where `for_room`), a deadline, both or neither.
struct loop_watch {
    socket_handle handle = NO_SOCKET;
    bool for_room = false;
    std::uint64_t due_us = NO_DEADLINE;
};

struct loop_source {
    loop_watch (*watch)(void* context);
    loop_step (*ready)(void* context, loop_wake why);
    void* context;
    // A patient source may wait a receive's short wait (RECEIVE_WAIT_MS)
    // past its time: the feed's own, looked at between two receives.
    bool patient;
};

// The sources of a listener: the feed's, the presentation's and one for
// each view.
constexpr std::size_t MOST_LOOP_SOURCES = MOST_WAITED;

// The loop's time in microseconds: now_us, or a clock of a test's own.
using loop_clock = std::uint64_t (*)();

// Forgets every source; the loop's time is `clock`'s from now on.
void loop_clear(loop_clock clock = now_us);
// The loop's time: the one clock every room of the listener reads.
std::uint64_t loop_now_us();
// False when the loop holds MOST_LOOP_SOURCES already.
bool loop_add(const loop_source& source);

// Waits once for every source, and calls each that is ready, in the order
// added; quit as soon as one asks to leave.
loop_step loop_wait_once();

// True while a source that is not patient waits for a handle or a deadline:
// a receive must then not wait itself.
bool loop_has_impatient_waits();

// For a loop on a clock of its own (the presentation's tests): the nearest
// deadline of every source, and every source called at once as after a
// signal, without a wait.
std::uint64_t loop_next_due_us();
loop_step loop_call_every();
