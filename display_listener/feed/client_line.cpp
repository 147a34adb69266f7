#include "feed/client_line.h"

#include "loop.h"
#include "report.h"

#include <cstdint>
#include <cstring>

namespace {

// After a shortage of descriptors or memory, accepting rests this long.
constexpr std::uint64_t ACCEPT_REST_US = 100000;

// The line's own state: the listening socket, and those waiting.
struct line_state {
    display* shown;
    socket_handle listening;
    bool listening_broken;
    std::uint64_t accept_again_us;
    waiting_client queue[MOST_QUEUED];
    std::size_t queue_first;
    std::size_t queued;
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
    while (accepting_now(now_us())) {
        socket_handle client = NO_SOCKET;
        char peer[PEER_NAME_SIZE];
        accept_result accepted = accept_client(listener.listening, client, peer);
        if (accepted == accept_result::accepted) {
            hold_in_queue(client, peer);
            continue;
        }
        if (accepted == accept_result::shortage)
            listener.accept_again_us = now_us() + ACCEPT_REST_US;
        listener.listening_broken = accepted == accept_result::failed;
        return;
    }
}

// The listening socket while the line has room, or the end of accepting's rest.
loop_watch watch_line(void*)
{
    if (accepting_now(now_us()))
        return {listener.listening, false, NO_DEADLINE};
    if (!listener.listening_broken && listener.queued < MOST_QUEUED)
        return {NO_SOCKET, false, listener.accept_again_us};
    return {};
}

loop_step take_arrivals(void*, loop_wake why)
{
    if (why == loop_wake::handle_ready)
        accept_arrivals();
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

void begin_turn()
{
    listener.serving = true;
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
