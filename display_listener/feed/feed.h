// What the feed's own files share: the client served, how a step of serving
// it ends, and the feed's waits, each of which serves the listener's loop
// meanwhile. Not for use outside feed/.
#pragma once

#include "display/display.h"
#include "options.h"
#include "platform/listener_platform.h"

#include <cstddef>
#include <cstdint>

constexpr std::uint64_t MICROSECONDS_PER_SECOND = 1000000;
// The hash of no bytes: where a client's fnv1a64 starts.
constexpr std::uint64_t FNV_OFFSET_BASIS = 0xcbf29ce484222325ull;

enum class connection_step { go_on, client_closed, failed, dropped, yielded, reset_by_us, quit };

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

// What the feed serves with, set once by serve_clients.
struct feed_settings {
    const listener_options* options;
    display* shown;
    int* record_fd;
};

extern feed_settings feed;

// --- the waits (serve.cpp) ---

enum class woken { client, other, quit };

// One wait of the listener's loop, for the served client's socket (NO_SOCKET
// for none; readable, or with room to send when `for_room`) besides all the
// loop watches, until `until_us` at most.
woken wait_once(socket_handle client, bool for_room, std::uint64_t until_us);
// Lets `milliseconds` pass while the display and the line are served.
connection_step pause_serving(std::uint64_t milliseconds);
// Shows the word, and serves the display until it lets the word be answered.
connection_step present_and_hold(const unsigned char* word, std::size_t size);

// --- the word stream (word_stream.cpp) ---

std::uint64_t count_words(const unsigned char* bytes, std::size_t size);
// Counted, hashed and recorded: every byte the client sent.
void count_received(client_connection& connection, const unsigned char* bytes, std::size_t size);
// Splits the chunk at each NUL: each word shown, held and answered.
connection_step take_chunk(client_connection& connection, const unsigned char* chunk, std::size_t size);

// --- the answers (answers.cpp) ---

// Fills the answers' bytes; once, before the first client.
void prepare_answers();
void stop_answering(client_connection& connection);
connection_step answer_word(client_connection& connection, bool more_buffered);
