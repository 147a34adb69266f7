#include "feed/connection.h"

#include "report.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr std::size_t RECEIVE_BUFFER_SIZE = std::size_t {64} * 1024;
constexpr std::size_t MAX_REPLY_BYTES = 65536;
constexpr unsigned char REPLY_BYTE = 0x06;
constexpr std::uint64_t SPLIT_REPLY_GAP_MS = 20;
constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;
constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;
// An answer that finds no room waits this long for the client to make
// some; a client that never reads is then dropped.
constexpr std::uint64_t ROOM_WAIT_US = MICROSECONDS_PER_SECOND;
// After a shortage of descriptors or memory, accepting rests this long.
constexpr std::uint64_t ACCEPT_REST_US = 100000;
// What a dropped or yielding client had sent still unread is counted, up
// to this much, so that its report says what was never shown.
constexpr std::size_t MOST_COUNTED_AFTER_END = std::size_t {4} << 20;
// Where reading first found nothing (the client runs on another CPU and its
// word comes a moment later), this many receives wait first instead.
constexpr unsigned WAIT_FIRST_RECEIVES = 64;
// How often, at least, a client whose bytes never stop lets the listener
// look around.
constexpr std::uint64_t LOOK_AROUND_US = std::uint64_t {RECEIVE_WAIT_MS} * 1000;

enum class connection_step { go_on, client_closed, failed, dropped, yielded, reset_by_us, quit };

struct waiting_client {
    socket_handle socket;
    char peer[PEER_NAME_SIZE];
};

// The listener's own state: what serves the clients, and those waiting.
struct listener_state {
    const listener_options* options;
    display* shown;
    int* record_fd;
    socket_handle listening;
    bool listening_broken;
    std::uint64_t accept_again_us;
    waiting_client queue[MOST_QUEUED];
    std::size_t queue_first;
    std::size_t queued;
    bool serving;
};

struct client_connection {
    socket_handle socket;
    const char* peer;
    std::uint64_t words;
    std::uint64_t words_shown;
    std::uint64_t words_answered;
    std::uint64_t words_never_shown;
    std::uint64_t bytes;
    std::uint64_t hash;
    std::uint64_t unterminated_bytes;
    std::uint64_t silent_since_us;
    unsigned wait_first_left;
    std::uint64_t next_look_us;
    bool answering;
    std::size_t word_size;
    unsigned char word[WORD_PIECE_SIZE];
};

listener_state listener;
unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
unsigned char reply[MAX_REPLY_BYTES];

std::uint64_t fnv1a64(std::uint64_t hash, const unsigned char* bytes, std::size_t size)
{
    for (std::size_t index = 0; index < size; ++index) {
        hash ^= bytes[index];
        hash *= FNV_PRIME;
    }
    return hash;
}

std::uint64_t count_words(const unsigned char* bytes, std::size_t size)
{
    std::uint64_t count = 0;
    for (const void* nul = std::memchr(bytes, 0, size); nul != nullptr;) {
        ++count;
        std::size_t after = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes) + 1;
        bytes += after;
        size -= after;
        nul = std::memchr(bytes, 0, size);
    }
    return count;
}

int milliseconds_until(std::uint64_t deadline_us, std::uint64_t now)
{
    if (deadline_us == NO_DEADLINE)
        return -1;
    std::uint64_t left_ms = deadline_us > now ? (deadline_us - now + 999) / 1000 : 0;
    return left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
}

// --- the clients waiting their turn --------------------------------------------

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

// Those that came with the one now served wait from now on.
void announce_queue()
{
    for (std::size_t place = 1; place <= listener.queued; ++place)
        announce_waiting(place);
    listener.shown->clients_queued(listener.queued);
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
    listener.shown->clients_queued(listener.queued);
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

// --- the one wait ----------------------------------------------------------------

enum class woken { client, other, quit };

// The listener's one wait: for the served client's socket (NO_SOCKET for
// none; readable, or with room to send when `for_room`), the listening
// socket while the queue has room, the display's inputs and its next tick,
// until `until_us` at most. Arrivals go into the queue; unless only the
// network woke it, the display is ticked.
woken wait_once(socket_handle client, bool for_room, std::uint64_t until_us)
{
    display& shown = *listener.shown;
    std::uint64_t now = now_us();
    bool accepting = accepting_now(now);
    socket_handle handles[2 + DISPLAY_INPUTS] = {client, accepting ? listener.listening : NO_SOCKET};
    for (std::size_t index = 0; index < DISPLAY_INPUTS; ++index)
        handles[2 + index] = shown.inputs[index];
    const bool room[2 + DISPLAY_INPUTS] = {for_room};
    bool ready[2 + DISPLAY_INPUTS] {};
    std::uint64_t deadline = shown.next_tick_us();
    if (until_us < deadline)
        deadline = until_us;
    if (!accepting && !listener.listening_broken && listener.queued < MOST_QUEUED &&
        listener.accept_again_us < deadline)
        deadline = listener.accept_again_us;
    wait_result result = wait_for_any(handles, ready, 2 + DISPLAY_INPUTS, milliseconds_until(deadline, now), room);
    bool network_only = result == wait_result::socket_ready;
    for (std::size_t index = 0; index < DISPLAY_INPUTS; ++index)
        network_only = network_only && !ready[2 + index];
    if (network_only && ready[1])
        accept_arrivals();
    if (network_only && ready[0])
        return woken::client;
    if (network_only)
        return woken::other;
    return shown.tick() == display_step::quit ? woken::quit : woken::other;
}

// Lets `milliseconds` pass while the display and the queue are served.
connection_step pause_serving(std::uint64_t milliseconds)
{
    const std::uint64_t until = now_us() + milliseconds * 1000;
    while (now_us() < until)
        if (wait_once(NO_SOCKET, false, until) == woken::quit)
            return connection_step::quit;
    return connection_step::go_on;
}

// Shows the word, and serves the display until it lets the word be answered.
connection_step present_and_hold(const unsigned char* word, std::size_t size)
{
    display& shown = *listener.shown;
    shown.present_word(word, size);
    while (shown.word_held())
        if (wait_once(NO_SOCKET, false, NO_DEADLINE) == woken::quit)
            return connection_step::quit;
    return connection_step::go_on;
}

// --- one client ---------------------------------------------------------------------

void record_chunk(const unsigned char* bytes, std::size_t size)
{
    int& record_fd = *listener.record_fd;
    if (record_fd < 0)
        return;
    if (!write_all(record_fd, bytes, size)) {
        report("record: write failed: %s; recording stopped", last_error_text());
        close_file(record_fd);
        record_fd = -1;
    }
}

void count_received(client_connection& connection, const unsigned char* bytes, std::size_t size)
{
    record_chunk(bytes, size);
    connection.bytes += size;
    connection.hash = fnv1a64(connection.hash, bytes, size);
}

// When another client waits: the moment this one has been silent too long.
std::uint64_t yield_deadline(const client_connection& connection)
{
    if (listener.queued == 0)
        return NO_DEADLINE;
    return connection.silent_since_us + listener.options->yield_after_s * MICROSECONDS_PER_SECOND;
}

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
        std::uint64_t now = now_us();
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
    const listener_options& options = *listener.options;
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

void stop_answering(client_connection& connection)
{
    stop_sending(connection.socket);
    connection.answering = false;
}

connection_step answer_word(client_connection& connection, bool more_buffered)
{
    const listener_options& options = *listener.options;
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
    connection.silent_since_us = now_us();
    if (connection.words == options.close_after)
        stop_answering(connection);
    return connection_step::go_on;
}

// A full piece goes to the display only once the word goes on past it, so
// a word of exactly the piece's size is still one piece.
connection_step collect_word_bytes(client_connection& connection, const unsigned char* bytes, std::size_t size)
{
    connection.unterminated_bytes += size;
    while (size > 0) {
        if (connection.word_size == WORD_PIECE_SIZE) {
            if (present_and_hold(connection.word, connection.word_size) == connection_step::quit)
                return connection_step::quit;
            listener.shown->word_answered(connection.word, connection.word_size);
            connection.word_size = 0;
        }
        std::size_t room = WORD_PIECE_SIZE - connection.word_size;
        std::size_t taken = size < room ? size : room;
        std::memcpy(connection.word + connection.word_size, bytes, taken);
        connection.word_size += taken;
        bytes += taken;
        size -= taken;
    }
    return connection_step::go_on;
}

connection_step finish_word(client_connection& connection, bool more_buffered)
{
    ++connection.words;
    connection.unterminated_bytes = 0;
    if (present_and_hold(connection.word, connection.word_size) == connection_step::quit)
        return connection_step::quit;
    ++connection.words_shown;
    connection_step step = connection.answering ? answer_word(connection, more_buffered) : connection_step::go_on;
    listener.shown->word_answered(connection.word, connection.word_size);
    connection.word_size = 0;
    return step;
}

// Words of the chunk left over when the connection ends in its middle
// are counted as never shown.
connection_step take_chunk(client_connection& connection, const unsigned char* chunk, std::size_t size)
{
    count_received(connection, chunk, size);
    std::size_t start = 0;
    while (start < size) {
        const void* nul = std::memchr(chunk + start, 0, size - start);
        std::size_t end = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - chunk) : size;
        connection_step step = collect_word_bytes(connection, chunk + start, end - start);
        if (step == connection_step::go_on && nul != nullptr) {
            start = end + 1;
            step = finish_word(connection, start < size);
        }
        if (step != connection_step::go_on)
            connection.words_never_shown += count_words(chunk + start, size - start);
        if (step != connection_step::go_on || nul == nullptr)
            return step;
    }
    return connection_step::go_on;
}

// Waits for the client's bytes; yields when another client waits and this
// one has been silent, its last word answered, for --yield-after.
connection_step wait_for_bytes(const client_connection& connection)
{
    for (;;) {
        std::uint64_t yield_at = yield_deadline(connection);
        if (yield_at != NO_DEADLINE && now_us() >= yield_at)
            return connection_step::yielded;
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
    connection.silent_since_us = now_us();
    return take_chunk(connection, receive_buffer, static_cast<std::size_t>(received));
}

// A client whose bytes are always there is never waited for: now and then
// the listener looks, without waiting, for newcomers and the display's keys.
connection_step look_around(client_connection& connection)
{
    connection.next_look_us = now_us() + LOOK_AROUND_US;
    return wait_once(NO_SOCKET, false, now_us()) == woken::quit ? connection_step::quit : connection_step::go_on;
}

// A display with nothing to watch and no time of its own (the line
// display) leaves the wait to the receive itself.
bool display_is_passive()
{
    const display& shown = *listener.shown;
    return shown.inputs[0] == NO_SOCKET && shown.inputs[1] == NO_SOCKET && shown.next_tick_us() == NO_DEADLINE;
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
        std::uint64_t yield_at = yield_deadline(connection);
        if (step == connection_step::go_on && yield_at != NO_DEADLINE && now_us() >= yield_at)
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
        if (now_us() >= connection.next_look_us && look_around(connection) == connection_step::quit)
            return connection_step::quit;
        return receive_waiting_chunk(connection);
    }
    bool waited = false;
    connection_step step = connection_step::go_on;
    if (connection.wait_first_left > 0) {
        --connection.wait_first_left;
        step = wait_for_bytes(connection);
        waited = true;
    } else if (now_us() >= connection.next_look_us) {
        step = look_around(connection);
    }
    while (step == connection_step::go_on) {
        long received = receive_now(connection.socket, receive_buffer, sizeof receive_buffer);
        if (received != NOTHING_YET)
            return take_received(connection, received);
        if (!waited && connection.words > 0)
            connection.wait_first_left = WAIT_FIRST_RECEIVES;
        connection.next_look_us = now_us() + LOOK_AROUND_US;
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
                                        static_cast<unsigned long long>(listener.options->yield_after_s),
                                        static_cast<unsigned long long>(listener.queued)));
        report_counts(why, connection);
    }
}

connection_step serve_connection(const waiting_client& client)
{
    static client_connection connection;
    connection = {};
    connection.socket = client.socket;
    connection.peer = client.peer;
    connection.hash = FNV_OFFSET_BASIS;
    connection.answering = true;
    connection.silent_since_us = now_us();
    listener.serving = true;
    listener.shown->client_connected(client.peer);
    announce_queue();
    if (listener.options->close_after == 0)
        stop_answering(connection);
    connection_step step = connection_step::go_on;
    while (step == connection_step::go_on)
        step = receive_chunk(connection);
    if (step == connection_step::dropped || step == connection_step::yielded)
        count_what_came_after(connection);
    if (connection.socket != NO_SOCKET)
        close_socket(connection.socket);
    report_connection_end(connection, step);
    listener.shown->client_gone(client.peer);
    listener.serving = false;
    return step;
}

// Until a client is in the queue; false when the display asks to leave or
// no client can come any more.
bool wait_for_a_client(const char* listening_on)
{
    listener.shown->waiting(listening_on);
    while (listener.queued == 0 && !listener.listening_broken)
        if (wait_once(NO_SOCKET, false, NO_DEADLINE) == woken::quit)
            return false;
    return listener.queued > 0;
}

} // namespace

int serve_clients(socket_handle listening, const listener_options& options, display& shown, int& record_fd)
{
    std::memset(reply, REPLY_BYTE, sizeof reply);
    listener = {};
    listener.options = &options;
    listener.shown = &shown;
    listener.record_fd = &record_fd;
    listener.listening = listening;
    char listening_on[PEER_NAME_SIZE];
    format_ipv4(options.bind_address, LISTENER_PORT, listening_on);
    for (;;) {
        waiting_client next {};
        if (!take_next_client(next)) {
            if (wait_for_a_client(listening_on))
                continue;
            return listener.listening_broken ? 1 : 0;
        }
        if (serve_connection(next) == connection_step::quit || options.once) {
            close_waiting_clients();
            return 0;
        }
    }
}
