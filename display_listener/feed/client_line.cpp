#include "feed/client_line.h"

#include "loop.h"
#include "report.h"

#include <cstdint>
#include <cstring>

namespace {

// After a shortage of descriptors or memory, accepting rests this long.
constexpr std::uint64_t ACCEPT_REST_US = 100000;
// While clients wait, the line is looked over this often for those who left.
constexpr std::uint64_t LINE_CHECK_US = 1000000;

// The line's own state: the listening socket, and those waiting.
struct line_state {
    display* shown;
    socket_handle listening;
    bool listening_broken;
    std::uint64_t accept_again_us;
    waiting_client queue[MOST_QUEUED];
    std::size_t queue_first;
    std::size_t queued;
    std::uint64_t line_check_us;
    bool serving;
};

line_state listener;

bool accepting_now(std::uint64_t now)
{
    return !listener.listening_broken && listener.queued < MOST_QUEUED && now >= listener.accept_again_us;
}

waiting_client& in_line(std::size_t place)
{
    return listener.queue[(listener.queue_first + place - 1) % MOST_QUEUED];
}

void announce_waiting(std::size_t place)
{
    report("waiting: %s, %llu in line", in_line(place).peer, static_cast<unsigned long long>(place));
}

void tell_queued()
{
    if (listener.shown->clients_queued != nullptr)
        listener.shown->clients_queued(listener.queued);
}

// While a client is served, drops from the line, each with a report line,
// those who have left before their turn (closed, reset, ended), so that
// only those still there are counted and may end another's turn. The
// others keep their order.
void drop_departed_clients()
{
    listener.line_check_us = loop_now_us() + LINE_CHECK_US;
    // Between turns the first in line is served next, whatever it did: it
    // may have sent its words and ended its side, and is owed its end.
    if (!listener.serving)
        return;
    std::size_t kept = 0;
    const std::size_t queued = listener.queued;
    for (std::size_t place = 1; place <= queued; ++place) {
        waiting_client client = in_line(place);
        if (!peer_has_left(client.socket)) {
            listener.queue[(listener.queue_first + kept++) % MOST_QUEUED] = client;
            continue;
        }
        close_socket(client.socket);
        report("left the line: %s, gone before its turn", client.peer);
    }
    listener.queued = kept;
    if (kept != queued)
        tell_queued();
}

// Those that came with the one now served wait from now on.
void announce_queue()
{
    for (std::size_t place = 1; place <= listener.queued; ++place)
        announce_waiting(place);
    tell_queued();
}

void hold_in_queue(socket_handle socket, const char (&peer)[PEER_NAME_SIZE])
{
    ++listener.queued;
    waiting_client& last = in_line(listener.queued);
    last.socket = socket;
    std::memcpy(last.peer, peer, sizeof last.peer);
    if (!listener.serving)
        return;
    announce_waiting(listener.queued);
    tell_queued();
}

// Everyone the listening socket has, while the queue has room.
void accept_arrivals()
{
    while (accepting_now(loop_now_us())) {
        socket_handle client = NO_SOCKET;
        char peer[PEER_NAME_SIZE];
        accept_result accepted = accept_client(listener.listening, client, peer);
        if (accepted == accept_result::accepted) {
            hold_in_queue(client, peer);
            continue;
        }
        if (accepted == accept_result::shortage)
            listener.accept_again_us = loop_now_us() + ACCEPT_REST_US;
        listener.listening_broken = accepted == accept_result::failed;
        return;
    }
}

// The listening socket while the line has room, or the end of accepting's
// rest; while anyone waits, the next look over the line.
loop_watch watch_line(void*)
{
    std::uint64_t check = listener.queued > 0 ? listener.line_check_us : NO_DEADLINE;
    if (accepting_now(loop_now_us()))
        return {listener.listening, false, check};
    if (!listener.listening_broken && listener.queued < MOST_QUEUED)
        return {NO_SOCKET, false, listener.accept_again_us < check ? listener.accept_again_us : check};
    return {NO_SOCKET, false, check};
}

loop_step take_arrivals(void*, loop_wake why)
{
    if (why == loop_wake::handle_ready)
        accept_arrivals();
    if (listener.queued > 0 && loop_now_us() >= listener.line_check_us)
        drop_departed_clients();
    return loop_step::go_on;
}

} // namespace

void open_client_line(socket_handle listening, display& shown)
{
    listener = {};
    listener.shown = &shown;
    listener.listening = listening;
    loop_add({watch_line, take_arrivals, nullptr, true});
}

std::size_t clients_in_line()
{
    return listener.queued;
}

bool line_broken()
{
    return listener.listening_broken;
}

std::size_t clients_still_in_line()
{
    drop_departed_clients();
    return listener.queued;
}

void begin_turn()
{
    listener.serving = true;
    drop_departed_clients();
    announce_queue();
}

void end_turn()
{
    listener.serving = false;
}

bool take_next_client(waiting_client& next)
{
    if (listener.queued == 0)
        return false;
    next = listener.queue[listener.queue_first];
    listener.queue_first = (listener.queue_first + 1) % MOST_QUEUED;
    --listener.queued;
    return true;
}

void close_waiting_clients()
{
    waiting_client client {};
    while (take_next_client(client))
        close_socket(client.socket);
}
