/*
 * Keeps the registered sources in one fixed, static table and turns them into a single platform
 * wait. A pass asks each source's watch function what it wants now, waits for a handle or the
 * nearest deadline, then calls the ready functions with the reason. The remaining functions walk
 * the same table without waiting. loop_clear must come before loop_add, since it empties the
 * table, and nothing here locks the state.
 */
#include "loop.h"

#include <climits>

namespace {

struct loop_state {
    loop_source sources[MOST_LOOP_SOURCES];
    std::size_t count;
    loop_clock clock = now_us;
};

loop_state the_loop;

int milliseconds_until(std::uint64_t deadline_us, std::uint64_t now)
{
    // -1 keeps "no deadline" apart from 0, which means a deadline already reached.
    if (deadline_us == NO_DEADLINE)
        return -1;
    // Rounded up, so that the wait does not end just short of the deadline and find nothing due:
    // 1500 us left gives (1500 + 999) / 1000 = 2 ms.
    std::uint64_t left_ms = deadline_us > now ? (deadline_us - now + 999) / 1000 : 0;
    return left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
}

bool is_due(const loop_watch& watch, std::uint64_t now)
{
    return watch.due_us != NO_DEADLINE && now >= watch.due_us;
}

} // namespace

void loop_clear(loop_clock clock)
{
    the_loop = {};
    the_loop.clock = clock;
}

std::uint64_t loop_now_us()
{
    return the_loop.clock();
}

bool loop_add(const loop_source& source)
{
    if (the_loop.count == MOST_LOOP_SOURCES)
        return false;
    the_loop.sources[the_loop.count++] = source;
    return true;
}

loop_step loop_wait_once()
{
    const std::size_t count = the_loop.count;
    loop_watch watches[MOST_LOOP_SOURCES];
    socket_handle handles[MOST_LOOP_SOURCES];
    bool for_room[MOST_LOOP_SOURCES];
    bool ready[MOST_LOOP_SOURCES];
    std::uint64_t deadline = NO_DEADLINE;
    for (std::size_t index = 0; index < count; ++index) {
        const loop_source& source = the_loop.sources[index];
        watches[index] = source.watch(source.context);
        handles[index] = watches[index].handle;
        for_room[index] = watches[index].for_room;
        if (watches[index].due_us < deadline)
            deadline = watches[index].due_us;
    }
    wait_result result =
        wait_for_any(handles, ready, count, milliseconds_until(deadline, the_loop.clock()), for_room);
    // Read again because the wait took time; without a deadline is_due never compares it, so 0
    // will do.
    std::uint64_t now = deadline == NO_DEADLINE ? 0 : the_loop.clock();
    for (std::size_t index = 0; index < count; ++index) {
        const loop_source& source = the_loop.sources[index];
        loop_wake why = loop_wake::signal;
        // A source is called at most once a pass: a ready handle goes before a deadline come at
        // the same time, and after an interrupted wait the sources neither ready nor due are
        // called with signal.
        if (ready[index])
            why = loop_wake::handle_ready;
        else if (is_due(watches[index], now))
            why = loop_wake::due;
        else if (result != wait_result::interrupted)
            continue;
        if (source.ready(source.context, why) == loop_step::quit)
            return loop_step::quit;
    }
    return loop_step::go_on;
}

bool loop_has_impatient_waits()
{
    for (std::size_t index = 0; index < the_loop.count; ++index) {
        const loop_source& source = the_loop.sources[index];
        if (source.patient)
            continue;
        loop_watch watch = source.watch(source.context);
        if (watch.handle != NO_SOCKET || watch.due_us != NO_DEADLINE)
            return true;
    }
    return false;
}

std::uint64_t loop_next_due_us()
{
    std::uint64_t deadline = NO_DEADLINE;
    for (std::size_t index = 0; index < the_loop.count; ++index) {
        const loop_source& source = the_loop.sources[index];
        loop_watch watch = source.watch(source.context);
        deadline = watch.due_us < deadline ? watch.due_us : deadline;
    }
    return deadline;
}

loop_step loop_call_every()
{
    for (std::size_t index = 0; index < the_loop.count; ++index) {
        const loop_source& source = the_loop.sources[index];
        if (source.ready(source.context, loop_wake::signal) == loop_step::quit)
            return loop_step::quit;
    }
    return loop_step::go_on;
}
