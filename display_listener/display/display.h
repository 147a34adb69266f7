// What every display offers the feed. A display is told of clients and
// words and shows them its own way; it never sees how the words arrive, and
// it never waits: what it waits for (its deadline, its views' inputs) it
// registers with the listener's loop, and the feed only asks it whether a
// word may be answered yet.
#pragma once

#include "text/text_characters.h"

#include <cstddef>
#include <cstdint>

// A word longer than this reaches the display in pieces of this size: as
// much as a display holds of one word.
constexpr std::size_t WORD_PIECE_SIZE = MOST_WORD_BYTES;

// Every callback but waiting and client_connected may be nullptr where the
// display has nothing to do then; callers check.
struct display {
    // The feed waits for a client on `address` (network byte order; 0 for
    // every address of the machine) and `port`.
    void (*waiting)(std::uint32_t address, std::uint16_t port);
    void (*client_connected)(const char* peer);
    void (*client_gone)(const char* peer);
    // Clients accepted meanwhile and waiting their turn.
    void (*clients_queued)(std::size_t count);

    // A word, or a piece of a word too long to hold in one, has arrived:
    // the display starts showing it.
    void (*present_word)(const unsigned char* word, std::size_t size);
    // True while the word presented last may not be answered yet: its
    // showing time is not over, or the display is paused.
    bool (*word_held)();
    // Called once the word has been answered.
    void (*word_answered)(const unsigned char* word, std::size_t size);

    // A report line for the person watching (standard error otherwise).
    void (*report)(const char* line);
    // Gives the terminal back; called once, on every way out.
    void (*close)();

    // True while words answered before they were shown are still to be
    // shown: once a client has gone, the next is served after them.
    bool (*words_to_show)() = nullptr;
};
