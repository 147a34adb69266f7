// One client served: its bytes received (read first, or left to the
// receive's own wait where the display is passive), the feed's waits on the
// listener's loop, and the report of how the connection ended.
#include "feed/serve.h"

#include "feed/client_line.h"
#include "feed/feed.h"
#include "loop.h"
#include "report.h"

#include <cstdio>

feed_settings feed;

namespace {

constexpr std::size_t RECEIVE_BUFFER_SIZE = std::size_t {64} * 1024;
// What a dropped or yielding client had sent still unread is counted, up
// to this much, so that its report says what was never shown.
constexpr std::size_t MOST_COUNTED_AFTER_END = std::size_t {4} << 20;
// Where reading first found nothing (the client runs on another CPU and its
// word comes a moment later), this many receives wait first instead.
constexpr unsigned WAIT_FIRST_RECEIVES = 64;
// How often, at least, a client whose bytes never stop lets the listener
// look around.
constexpr std::uint64_t LOOK_AROUND_US = std::uint64_t {RECEIVE_WAIT_MS} * 1000;

unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];

// What the feed's next wait watches of the client served.
struct client_wait {
    socket_handle socket;
    bool for_room;
    std::uint64_t until_us;
    bool ready;
};

client_wait awaited {NO_SOCKET, false, NO_DEADLINE, false};

loop_watch watch_client(void*)
{
    return {awaited.socket, awaited.for_room, awaited.until_us};
}

loop_step note_client_ready(void*, loop_wake why)
{
    awaited.ready = awaited.ready || why == loop_wake::handle_ready;
    return loop_step::go_on;
}

} // namespace

woken wait_once(socket_handle client, bool for_room, std::uint64_t until_us)
{
    awaited = {client, for_room, until_us, false};
    if (loop_wait_once() == loop_step::quit)
        return woken::quit;
    return awaited.ready ? woken::client : woken::other;
}

connection_step pause_serving(std::uint64_t milliseconds)
{
    const std::uint64_t until = loop_now_us() + milliseconds * 1000;
    while (loop_now_us() < until)
        if (wait_once(NO_SOCKET, false, until) == woken::quit)
            return connection_step::quit;
    return connection_step::go_on;
}

connection_step present_and_hold(const unsigned char* word, std::size_t size)
{
    display& shown = *feed.shown;
    if (shown.present_word != nullptr)
        shown.present_word(word, size);
    while (shown.word_held != nullptr && shown.word_held())
        if (wait_once(NO_SOCKET, false, NO_DEADLINE) == woken::quit)
            return connection_step::quit;
    return connection_step::go_on;
}

namespace {

// When another client waits: the moment this one has been silent too long.
std::uint64_t yield_deadline(const client_connection& connection)
{
    if (clients_in_line() == 0)
        return NO_DEADLINE;
    return connection.silent_since_us + feed.options->yield_after_s * MICROSECONDS_PER_SECOND;
}

// True when the served client's time is up and someone still there waits.
bool must_yield(const client_connection& connection)
{
    std::uint64_t yield_at = yield_deadline(connection);
    return yield_at != NO_DEADLINE && loop_now_us() >= yield_at && clients_still_in_line() > 0;
}

// Waits for the client's bytes; yields when another client waits and this
// one has been silent, its last word answered, for --yield-after.
connection_step wait_for_bytes(const client_connection& connection)
{
    for (;;) {
        if (must_yield(connection))
            return connection_step::yielded;
        std::uint64_t yield_at = yield_deadline(connection);
        woken waking = wait_once(connection.socket, false, yield_at);
        if (waking == woken::quit)
            return connection_step::quit;
        if (waking == woken::client)
            return connection_step::go_on;
    }
}

connection_step take_received(client_connection& connection, long received)
{
    if (received == 0)
        return connection_step::client_closed;
    if (received < 0) {
        report("connection error: %s", last_error_text());
        return connection_step::failed;
    }
    connection.silent_since_us = loop_now_us();
    return take_chunk(connection, receive_buffer, static_cast<std::size_t>(received));
}

// A client whose bytes are always there is never waited for: now and then
// the listener looks, without waiting, for newcomers and the display's keys.
connection_step look_around(client_connection& connection)
{
    connection.next_look_us = loop_now_us() + LOOK_AROUND_US;
    return wait_once(NO_SOCKET, false, loop_now_us()) == woken::quit ? connection_step::quit
                                                                     : connection_step::go_on;
}

// A display with nothing to watch and no time of its own (the line
// display) leaves the wait to the receive itself.
bool display_is_passive()
{
    return !loop_has_impatient_waits();
}

// One call a chunk: the receive waits, a short while at a time, and between
// two waits the listener looks for newcomers and whether the client should
// yield.
connection_step receive_waiting_chunk(client_connection& connection)
{
    for (;;) {
        long received = receive_waiting(connection.socket, receive_buffer, sizeof receive_buffer);
        if (received != NOTHING_YET)
            return take_received(connection, received);
        connection_step step = look_around(connection);
        if (step == connection_step::go_on && must_yield(connection))
            step = connection_step::yielded;
        if (step != connection_step::go_on)
            return step;
    }
}

// Reads first and waits only when nothing is there, so that a word already
// come costs one call.
connection_step receive_chunk(client_connection& connection)
{
    if (display_is_passive()) {
        if (loop_now_us() >= connection.next_look_us && look_around(connection) == connection_step::quit)
            return connection_step::quit;
        return receive_waiting_chunk(connection);
    }
    bool waited = false;
    connection_step step = connection_step::go_on;
    if (connection.wait_first_left > 0) {
        --connection.wait_first_left;
        step = wait_for_bytes(connection);
        waited = true;
    } else if (loop_now_us() >= connection.next_look_us) {
        step = look_around(connection);
    }
    while (step == connection_step::go_on) {
        long received = receive_now(connection.socket, receive_buffer, sizeof receive_buffer);
        if (received != NOTHING_YET)
            return take_received(connection, received);
        if (!waited && connection.words > 0)
            connection.wait_first_left = WAIT_FIRST_RECEIVES;
        connection.next_look_us = loop_now_us() + LOOK_AROUND_US;
        step = wait_for_bytes(connection);
        waited = true;
    }
    return step;
}

// What has come and was never shown, read and counted (and recorded) so
// that the report can say so.
void count_what_came_after(client_connection& connection)
{
    std::size_t counted = 0;
    while (counted < MOST_COUNTED_AFTER_END) {
        long received = receive_now(connection.socket, receive_buffer, sizeof receive_buffer);
        if (received <= 0)
            return;
        std::size_t size = static_cast<std::size_t>(received);
        count_received(connection, receive_buffer, size);
        connection.words_never_shown += count_words(receive_buffer, size);
        counted += size;
    }
}

std::uint64_t words_received(const client_connection& connection)
{
    return connection.words + connection.words_never_shown;
}

void report_counts(const char* why, const client_connection& connection)
{
    char never_shown[64] = "";
    if (connection.words_never_shown > 0)
        static_cast<void>(std::snprintf(never_shown, sizeof never_shown, ", %llu never shown",
                                        static_cast<unsigned long long>(connection.words_never_shown)));
    report("%s: %llu words received, %llu shown, %llu answered%s", why,
           static_cast<unsigned long long>(words_received(connection)),
           static_cast<unsigned long long>(connection.words_shown),
           static_cast<unsigned long long>(connection.words_answered), never_shown);
}

void report_connection_end(const client_connection& connection, connection_step step)
{
    if (connection.unterminated_bytes > 0 && step != connection_step::dropped && step != connection_step::yielded)
        report("client disconnected mid-word (%llu bytes without NUL)",
               static_cast<unsigned long long>(connection.unterminated_bytes));
    report("connection closed: %llu words, %llu bytes, fnv1a64 %016llx",
           static_cast<unsigned long long>(words_received(connection)),
           static_cast<unsigned long long>(connection.bytes), static_cast<unsigned long long>(connection.hash));
    char why[128];
    if (step == connection_step::dropped) {
        static_cast<void>(
            std::snprintf(why, sizeof why, "dropped: %s does not read its answers", connection.peer));
        report_counts(why, connection);
    }
    if (step == connection_step::yielded) {
        static_cast<void>(std::snprintf(why, sizeof why, "yielded: %s sent nothing for %llu s while %llu waited",
                                        connection.peer,
                                        static_cast<unsigned long long>(feed.options->yield_after_s),
                                        static_cast<unsigned long long>(clients_in_line())));
        report_counts(why, connection);
    }
}

// The words a client was answered for before they were shown; false when
// the display asks to leave meanwhile.
bool show_what_was_answered()
{
    const display& shown = *feed.shown;
    while (shown.words_to_show != nullptr && shown.words_to_show())
        if (wait_once(NO_SOCKET, false, NO_DEADLINE) == woken::quit)
            return false;
    return true;
}

connection_step serve_connection(const waiting_client& client)
{
    static client_connection connection;
    connection = {};
    connection.socket = client.socket;
    connection.peer = client.peer;
    connection.hash = FNV_OFFSET_BASIS;
    connection.answering = true;
    connection.silent_since_us = loop_now_us();
    feed.shown->client_connected(client.peer);
    begin_turn();
    if (feed.options->close_after == 0)
        stop_answering(connection);
    connection_step step = connection_step::go_on;
    while (step == connection_step::go_on)
        step = receive_chunk(connection);
    if (step == connection_step::dropped || step == connection_step::yielded)
        count_what_came_after(connection);
    if (connection.socket != NO_SOCKET)
        close_socket(connection.socket);
    report_connection_end(connection, step);
    if (feed.shown->client_gone != nullptr)
        feed.shown->client_gone(client.peer);
    if (!show_what_was_answered())
        step = connection_step::quit;
    end_turn();
    return step;
}

// Until a client is in the queue; false when the display asks to leave or
// no client can come any more.
bool wait_for_a_client()
{
    feed.shown->waiting(feed.options->bind_address, LISTENER_PORT);
    while (clients_in_line() == 0 && !line_broken())
        if (wait_once(NO_SOCKET, false, NO_DEADLINE) == woken::quit)
            return false;
    return clients_in_line() > 0;
}

} // namespace

int serve_clients(socket_handle listening, const listener_options& options, display& shown, int& record_fd)
{
    prepare_answers();
    feed = {&options, &shown, &record_fd};
    open_client_line(listening, shown);
    loop_add({watch_client, note_client_ready, nullptr, true});
    for (;;) {
        waiting_client next {};
        if (!take_next_client(next)) {
            if (wait_for_a_client())
                continue;
            return line_broken() ? 1 : 0;
        }
        if (serve_connection(next) == connection_step::quit || options.once) {
            close_waiting_clients();
            return 0;
        }
    }
}
