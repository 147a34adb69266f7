// What every display offers the listener. A display is told of clients and
// words and shows them its own way; it never sees how the words arrive.
#pragma once

#include <cstddef>

// After each call: go on serving, or leave the listener (the screen's q,
// SIGINT or SIGTERM there).
enum class display_step { go_on, quit };

struct display {
    // Descriptor of the keys the display reads, or -1. The listener watches
    // it beside the network and calls take_input when it is readable or a
    // signal has arrived.
    int input_fd;
    display_step (*take_input)();

    // The listener waits on `listening_on` ("ADDR:PORT") for a client.
    void (*waiting)(const char* listening_on);
    void (*client_connected)(const char* peer);
    void (*client_gone)(const char* peer);

    // Called with each word, or each piece of a word too long to hold in
    // one, before it is answered. Returns when it may be answered: the
    // screen shows the word for its time first, and holds it while paused.
    display_step (*present_word)(const unsigned char* word, std::size_t size);
    // Called once the word has been answered.
    void (*word_answered)(const unsigned char* word, std::size_t size);

    // A report line for the person watching (the default sink otherwise).
    void (*report)(const char* line);
    // Gives the terminal back; called once, on every way out.
    void (*close)();
};
