// What the presentation tells each of its views, and what a view may ask of
// it. The presentation owns the time: which word is shown, for how long,
// paused or running, at what speed. A view only draws what it is told and
// hands back what its viewer asked for; it never holds a word itself.
#pragma once

#include "platform/listener_platform.h"
#include "report.h"
#include "text/text_characters.h"

#include <cstddef>
#include <cstdint>

// A word as a reader reads it: UTF-8 in which every byte that must not reach
// a terminal or a page as itself is already an escape, cut in three at its
// focus character. Each part is NUL-terminated, and stays valid until the
// next call of the view. All three empty: no word is on show (between
// clients).
struct presented_word {
    const char* before;
    const char* focus;
    const char* after;
    std::uint64_t showing_us; // how long it stays, unpaused
    std::uint64_t number;     // the words shown since the listener started, this one included
    std::size_t steps_back;   // 0 for the word in hand; k while paused and stepped k words back
    bool right_to_left;       // its first strong character is of a right-to-left script
    // Each part's characters as the presentation cut them, their `first`
    // counted in the part's own text, and one more marking the part's end:
    // a view need not cut them again.
    const text_character* characters[3] = {};
    std::size_t character_counts[3] = {};
    bool oldest = false;     // no word before it to step back to
    bool more_after = false; // a part of a word wider than a view, another part of it to follow
};

// The longest waiting_on, its NUL included: every address of the machine
// with the port. A report is at most REPORT_LINE_SIZE.
constexpr std::size_t WAITING_ON_SIZE = MOST_ADDRESSES * PEER_NAME_SIZE;

// The most words show_context gives: the last dozen, the word on show the
// last of them.
constexpr std::size_t CONTEXT_WORDS = 12;

// Where a viewer on another machine opens a view, its token in it, and the
// QR code of that address in rows of text, each ending in '\n' ("" for
// none). url "" where the view has no such address.
struct view_address {
    const char* url;
    const char* code;
};

struct presentation_state {
    const char* peer;               // the client served, "" between clients
    const char* waiting_on;         // where clients connect ("ADDR:32767", or the machine's addresses)
    std::uint64_t words_shown;      // of this client
    std::uint64_t words_per_minute; // the speed set
    std::uint64_t rate_shown;       // the words a minute actually shown to this client
    std::uint64_t running_s;        // the time this client has been shown words, pauses left out
    bool paused;
    std::size_t viewers;               // browsers watching
    std::size_t clients_waiting;       // clients accepted and waiting their turn
    const char* report;                // the last report line, "" for none
    view_address address {"", ""};     // of the page, for the views that show it
    std::uint64_t words_at_a_time = 1; // the most words shown together
};

enum class presentation_command {
    toggle_pause,
    pause,
    resume,
    faster,
    slower,
    step_back,    // while paused: one word further back
    step_forward, // while paused: one word nearer the word in hand
    one_word,     // the words shown at a time
    two_words,
    three_words,
    viewers, // the count of browsers watching is now `value`
    quit,
};

using command_sink = void (*)(presentation_command command, std::uint64_t value);

struct view {
    // What the listener's waits watch for this view (its keys, or the
    // wake of the page's commands); NO_SOCKET when it reads nothing.
    socket_handle input;
    // Takes all the view's input holds now, each command given to `act`.
    void (*take_input)(command_sink act);
    void (*show_word)(const presented_word& word);
    void (*show_state)(const presentation_state& state);
    // While paused, the last words shown, oldest first; count 0 on resume.
    void (*show_context)(const char* const* words, std::size_t count);
    void (*close)();

    // Optional, nullptr where the view has none (so that a view's
    // designated initialisers may leave them out):
    // The columns the view shows a word in: a word wider than the narrowest
    // view is shown in parts that fit it, every view showing the same part
    // at the same time. 0 for any width.
    std::size_t (*word_columns)() = nullptr;
    // True where the view can show ASCII only: its words come in the bytes
    // form (every byte above ASCII escaped), the page's always in UTF-8.
    bool (*ascii_only)() = nullptr;
    // Called once all that changed at one moment has been told, so that a
    // view that draws may draw it all at once.
    void (*update_done)() = nullptr;
    // Where a viewer on another machine opens this view.
    view_address (*address_to_open)() = nullptr;
};
