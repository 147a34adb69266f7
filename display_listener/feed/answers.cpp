// The answers to the client's words, and the misbehaviours tests ask for:
// a pace, answers of any size, split in two, a close or a reset after a
// number of words.
#include "feed/feed.h"
#include "loop.h"
#include "report.h"

#include <cstring>

namespace {

constexpr unsigned char REPLY_BYTE = 0x06;
constexpr std::uint64_t SPLIT_REPLY_GAP_MS = 20;
// An answer that finds no room waits this long for the client to make
// some; a client that never reads is then dropped.
constexpr std::uint64_t ROOM_WAIT_US = MICROSECONDS_PER_SECOND;

unsigned char reply[MAX_REPLY_BYTES];

// Sends all of `bytes` while the display and the queue are served; dropped
// when the client has made no room for a second once there was none.
connection_step send_serving(client_connection& connection, const unsigned char* bytes, std::size_t size)
{
    std::uint64_t give_up_at = NO_DEADLINE;
    for (;;) {
        long sent = send_now(connection.socket, bytes, size);
        if (sent < 0) {
            report("connection error: %s", last_error_text());
            return connection_step::failed;
        }
        bytes += sent;
        size -= static_cast<std::size_t>(sent);
        if (size == 0)
            return connection_step::go_on;
        std::uint64_t now = loop_now_us();
        if (give_up_at == NO_DEADLINE)
            give_up_at = now + ROOM_WAIT_US;
        if (now >= give_up_at)
            return connection_step::dropped;
        if (wait_once(connection.socket, true, give_up_at) == woken::quit)
            return connection_step::quit;
    }
}

connection_step send_answer(client_connection& connection)
{
    const listener_options& options = *feed.options;
    std::size_t size = static_cast<std::size_t>(options.reply_bytes);
    if (!options.split_reply)
        return send_serving(connection, reply, size);
    std::size_t first = (size + 1) / 2;
    std::size_t second = size == 1 ? 1 : size - first;
    connection_step step = send_serving(connection, reply, first);
    if (step == connection_step::go_on)
        step = pause_serving(SPLIT_REPLY_GAP_MS);
    return step == connection_step::go_on ? send_serving(connection, reply, second) : step;
}

} // namespace

void prepare_answers()
{
    std::memset(reply, REPLY_BYTE, sizeof reply);
}

void stop_answering(client_connection& connection)
{
    stop_sending(connection.socket);
    connection.answering = false;
}

connection_step answer_word(client_connection& connection, bool more_buffered)
{
    const listener_options& options = *feed.options;
    if (connection.words > options.reset_after) {
        reset_connection(connection.socket);
        connection.socket = NO_SOCKET;
        return connection_step::reset_by_us;
    }
    if (options.pace_ms > 0) {
        if (pause_serving(options.pace_ms) == connection_step::quit)
            return connection_step::quit;
        if (more_buffered || bytes_waiting(connection.socket))
            report("early: bytes arrived before the reply to word %llu",
                   static_cast<unsigned long long>(connection.words));
    }
    connection_step step = send_answer(connection);
    if (step != connection_step::go_on)
        return step;
    ++connection.words_answered;
    connection.silent_since_us = loop_now_us();
    if (connection.words == options.close_after)
        stop_answering(connection);
    return connection_step::go_on;
}
