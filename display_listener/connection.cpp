/*
 * Serves one client at a time. Each chunk read from the socket is recorded, counted, hashed and
 * cut at its NULs; a word then goes to the display, is held there as long as the display wants,
 * and is answered before the next one is looked at. Holding and pausing both run through one wait
 * that also ticks the display, so its quit can end the connection from any of them. The receive
 * and reply buffers and the connection itself are static, so two calls of serve_connection must
 * not overlap.
 */
#include "connection.h"

#include "report.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t RECEIVE_BUFFER_SIZE = std::size_t {64} * 1024;
// The options' reply_bytes must not exceed this: send_answer takes that many bytes straight from
// the reply buffer.
constexpr std::size_t MAX_REPLY_BYTES = 65536;
constexpr unsigned char REPLY_BYTE = 0x06;
constexpr std::uint64_t SPLIT_REPLY_GAP_MS = 20;
constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

// Anything but go_on ends the loop in serve_connection; only quit is passed on to its caller.
enum class connection_step { go_on, client_closed, failed, dropped, reset_by_us, quit };

struct client_connection {
    socket_handle socket;
    const listener_options* options;
    display* shown;
    int* record_fd;
    std::uint64_t words;
    std::uint64_t bytes;
    std::uint64_t hash;
    // Bytes since the last NUL, over all pieces of the word, whereas word_size starts again with
    // each piece.
    std::uint64_t unterminated_bytes;
    bool answering;
    std::size_t word_size;
    unsigned char word[WORD_PIECE_SIZE];
};

unsigned char receive_buffer[RECEIVE_BUFFER_SIZE];
unsigned char reply[MAX_REPLY_BYTES];

// The hash so far goes in and the new one comes out, so hashing chunk after chunk gives the same
// value however the stream was cut.
std::uint64_t fnv1a64(std::uint64_t hash, const unsigned char* bytes, std::size_t size)
{
    for (std::size_t index = 0; index < size; ++index) {
        hash ^= bytes[index];
        hash *= FNV_PRIME;
    }
    return hash;
}

void record_chunk(client_connection& connection, const unsigned char* bytes, std::size_t size)
{
    int& record_fd = *connection.record_fd;
    if (record_fd < 0)
        return;
    if (!write_all(record_fd, bytes, size)) {
        report("display_listener: record: write failed: %s; recording stopped", last_error_text());
        close_file(record_fd);
        // This is the caller's descriptor, so recording stays off for later clients too.
        record_fd = -1;
    }
}

enum class served { socket_ready, ticked, quit };

int milliseconds_until(std::uint64_t deadline_us, std::uint64_t now_us)
{
    if (deadline_us == NO_DEADLINE)
        return -1;
    // Rounded up, so that a wait does not end just before its deadline and spin: 1500 us left
    // gives 2 ms, and 1 us gives 1 ms rather than 0. A deadline already past gives 0.
    std::uint64_t left_ms = deadline_us > now_us ? (deadline_us - now_us + 999) / 1000 : 0;
    return left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
}

// One wait for `socket` (NO_SOCKET for none), the display's inputs and its
// next tick, until `until_us` at most. Unless the socket woke it, the
// display is ticked.
served serve_display_once(socket_handle socket, display& shown, std::uint64_t until_us)
{
    const socket_handle handles[1 + DISPLAY_INPUTS] = {socket, shown.inputs[0], shown.inputs[1]};
    bool ready[1 + DISPLAY_INPUTS];
    std::uint64_t next_tick = shown.next_tick_us();
    std::uint64_t deadline = next_tick < until_us ? next_tick : until_us;
    wait_result woken = wait_for_any(handles, ready, 1 + DISPLAY_INPUTS, milliseconds_until(deadline, now_us()));
    // A readable socket goes first: the display's tick is left to a later call, even when its
    // inputs are ready as well.
    if (woken == wait_result::socket_ready && ready[0])
        return served::socket_ready;
    return shown.tick() == display_step::quit ? served::quit : served::ticked;
}

// Shows the word, and serves the display until it lets the word be answered.
display_step present_and_hold(display& shown, const unsigned char* word, std::size_t size)
{
    shown.present_word(word, size);
    while (shown.word_held())
        if (serve_display_once(NO_SOCKET, shown, NO_DEADLINE) == served::quit)
            return display_step::quit;
    return display_step::go_on;
}

// A full piece goes to the display only once the word goes on past it, so
// a word of exactly the piece's size is still one piece.
connection_step collect_word_bytes(client_connection& connection, const unsigned char* bytes, std::size_t size)
{
    connection.unterminated_bytes += size;
    while (size > 0) {
        // The display is told that the piece was answered, but nothing is sent for it: the client
        // gets its one reply when the NUL comes.
        if (connection.word_size == WORD_PIECE_SIZE) {
            if (present_and_hold(*connection.shown, connection.word, connection.word_size) == display_step::quit)
                return connection_step::quit;
            connection.shown->word_answered(connection.word, connection.word_size);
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

send_result send_answer(socket_handle socket, const listener_options& options)
{
    std::size_t size = static_cast<std::size_t>(options.reply_bytes);
    if (!options.split_reply)
        return send_without_blocking(socket, reply, size);
    // A reply of 5 bytes goes out as 3 and 2. A reply of 1 byte cannot be halved, so that byte is
    // sent twice and the client receives two.
    std::size_t first = (size + 1) / 2;
    std::size_t second = size == 1 ? 1 : size - first;
    send_result sent = send_without_blocking(socket, reply, first);
    if (sent != send_result::sent)
        return sent;
    sleep_ms(SPLIT_REPLY_GAP_MS);
    return send_without_blocking(socket, reply, second);
}

// Words that come afterwards are still read, shown and counted; finish_word just skips their
// answers, and with them the pace and the reset.
void stop_answering(client_connection& connection)
{
    stop_sending(connection.socket);
    connection.answering = false;
}

// Lets `milliseconds` pass while the display's input is served, so that
// the display stays live while an answer is held back.
connection_step pause_serving_display(client_connection& connection, std::uint64_t milliseconds)
{
    const std::uint64_t until = now_us() + milliseconds * 1000;
    while (now_us() < until)
        if (serve_display_once(NO_SOCKET, *connection.shown, until) == served::quit)
            return connection_step::quit;
    return connection_step::go_on;
}

connection_step answer_word(client_connection& connection, bool more_buffered)
{
    const listener_options& options = *connection.options;
    // The word in hand is already counted: with reset_after at 3, words 1 to 3 are answered and
    // the fourth gets a reset instead.
    if (connection.words > options.reset_after) {
        reset_connection(connection.socket);
        // Tells serve_connection that there is no socket left to close.
        connection.socket = NO_SOCKET;
        return connection_step::reset_by_us;
    }
    if (options.pace_ms > 0) {
        if (pause_serving_display(connection, options.pace_ms) == connection_step::quit)
            return connection_step::quit;
        // Early bytes can be in two places: behind this word in the chunk already read, or still
        // in the socket.
        if (more_buffered || bytes_waiting(connection.socket))
            report("early: bytes arrived before the reply to word %llu",
                   static_cast<unsigned long long>(connection.words));
    }
    send_result sent = send_answer(connection.socket, options);
    if (sent == send_result::would_block) {
        report("dropped: the client does not read its answers");
        return connection_step::dropped;
    }
    if (sent == send_result::failed) {
        report("connection error: %s", last_error_text());
        return connection_step::failed;
    }
    // Checked after sending, so with close_after at 2 the second word still gets its answer.
    if (connection.words == options.close_after)
        stop_answering(connection);
    return connection_step::go_on;
}

// Called at each NUL, so two NULs in a row make an empty word that is shown, counted and answered
// like the others.
connection_step finish_word(client_connection& connection, bool more_buffered)
{
    ++connection.words;
    connection.unterminated_bytes = 0;
    if (present_and_hold(*connection.shown, connection.word, connection.word_size) == display_step::quit)
        return connection_step::quit;
    connection_step step = connection.answering ? answer_word(connection, more_buffered) : connection_step::go_on;
    // The display hears this even when answering has stopped or the sending failed. The word's
    // bytes must stay in place until then.
    connection.shown->word_answered(connection.word, connection.word_size);
    connection.word_size = 0;
    return step;
}

// A chunk may end anywhere in a word. With "ab", NUL, "c", the first round finishes "ab" with
// more_buffered true; the second finds no NUL and leaves "c" in connection.word for the next chunk
// to continue.
connection_step take_chunk(client_connection& connection, const unsigned char* chunk, std::size_t size)
{
    record_chunk(connection, chunk, size);
    connection.bytes += size;
    connection.hash = fnv1a64(connection.hash, chunk, size);
    std::size_t start = 0;
    while (start < size) {
        const void* nul = std::memchr(chunk + start, 0, size - start);
        std::size_t end = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - chunk) : size;
        connection_step step = collect_word_bytes(connection, chunk + start, end - start);
        // Without a NUL the rest of the chunk has been collected, and the word stays open.
        if (step != connection_step::go_on || nul == nullptr)
            return step;
        start = end + 1;
        step = finish_word(connection, start < size);
        if (step != connection_step::go_on)
            return step;
    }
    return connection_step::go_on;
}

connection_step receive_chunk(client_connection& connection)
{
    if (wait_serving_display(connection.socket, *connection.shown) == display_step::quit)
        return connection_step::quit;
    long received = receive_some(connection.socket, receive_buffer, sizeof receive_buffer);
    if (received == 0)
        return connection_step::client_closed;
    if (received < 0) {
        report("connection error: %s", last_error_text());
        return connection_step::failed;
    }
    return take_chunk(connection, receive_buffer, static_cast<std::size_t>(received));
}

void report_connection_end(const client_connection& connection)
{
    if (connection.unterminated_bytes > 0)
        report("client disconnected mid-word (%llu bytes without NUL)",
               static_cast<unsigned long long>(connection.unterminated_bytes));
    report("connection closed: %llu words, %llu bytes, fnv1a64 %016llx",
           static_cast<unsigned long long>(connection.words), static_cast<unsigned long long>(connection.bytes),
           static_cast<unsigned long long>(connection.hash));
}

} // namespace

display_step serve_connection(socket_handle socket, const char* peer, const listener_options& options,
                              display& shown, int& record_fd)
{
    static client_connection connection;
    std::memset(reply, REPLY_BYTE, sizeof reply);
    connection = {};
    connection.socket = socket;
    connection.options = &options;
    connection.shown = &shown;
    connection.record_fd = &record_fd;
    connection.hash = FNV_OFFSET_BASIS;
    connection.answering = true;
    shown.client_connected(peer);
    // The loop compares close_after only once a word is answered, so 0 has to be handled before
    // the first.
    if (options.close_after == 0)
        stop_answering(connection);
    connection_step step = connection_step::go_on;
    while (step == connection_step::go_on)
        step = receive_chunk(connection);
    if (connection.socket != NO_SOCKET)
        close_socket(connection.socket);
    report_connection_end(connection);
    shown.client_gone(peer);
    return step == connection_step::quit ? display_step::quit : display_step::go_on;
}

// Ticks that do not quit just start another wait, without a time limit of its own.
display_step wait_serving_display(socket_handle socket, display& shown)
{
    served woken = served::ticked;
    while (woken == served::ticked)
        woken = serve_display_once(socket, shown, NO_DEADLINE);
    return woken == served::quit ? display_step::quit : display_step::go_on;
}
