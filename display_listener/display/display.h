// What every display offers the listener. A display is told of clients and
// words and shows them its own way; it never sees how the words arrive, and
// it never waits: the listener's one wait serves the network and the
// display's inputs together, and asks the display when a word may be answered.
#pragma once

#include "platform/listener_platform.h"

#include <cstddef>
#include <cstdint>

// After each call: go on serving, or leave the listener (the screen's q,
// SIGINT or SIGTERM there).
enum class display_step { go_on, quit };

constexpr std::size_t DISPLAY_INPUTS = 3;

struct display {
    // What the listener's waits watch for the display (its keys, the wake of
    // a page's commands); NO_SOCKET where there is none.
    socket_handle inputs[DISPLAY_INPUTS];
    // Called when an input is readable, a signal has come, or the time that
    // next_tick_us gave has come: the display takes its input, moves on in
    // its time and draws.
    display_step (*tick)();
    // When tick is due at the latest (now_us), NO_DEADLINE for never.
    std::uint64_t (*next_tick_us)();

    // The listener waits on `listening_on` ("ADDR:PORT") for a client.
    void (*waiting)(const char* listening_on);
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

    // A report line for the person watching (the default sink otherwise).
    void (*report)(const char* line);
    // Gives the terminal back; called once, on every way out.
    void (*close)();
};
