// A view's row in the table of views (views/view_table.cpp): what it brings
// to the command line (its options, their usage, their parsing), what it
// asks of the presentation, and how it opens. options.cpp reads the rows
// and names no view.
#pragma once

#include <cstddef>

// The most views one presentation shows, and so the most rows of the table.
constexpr std::size_t MOST_VIEWS = 4;

struct listener_options;
struct view;

// One option a view brings.
struct view_option {
    const char* name;
    bool takes_value; // false: a flag, which takes no value
    // Where it means nothing unless the view is chosen, the reason said
    // after its name ("only --web serves browsers"); nullptr where it may
    // stand alone.
    const char* without_the_view;
};

struct view_row {
    // Its part of the usage: after the synopsis's common options, among the
    // option lines, and as a section of its own after them; "" where it has
    // none (or this build does not offer it).
    const char* synopsis;
    const char* lines;
    const char* section;
    const view_option* options;
    std::size_t option_count;
    // Sets one of its own options from `value` (nullptr for a flag), into
    // `options` or the view's own settings; false with the reason reported.
    bool (*set)(const view_option& option, const char* value, listener_options& options);
    // What its options ask of one another once all are read; false with the
    // reason reported. May be null.
    bool (*fit)(const listener_options& options);
    bool (*chosen)(const listener_options& options);
    // The presentation holds each word its showing time for it, so that
    // --wpm means something with it; `pace_name` names it where --wpm is
    // refused for want of such a view (nullptr where it is not named: it
    // is not in this build, or no one here reads its words).
    bool paces_words;
    const char* pace_name;
    // It covers the terminal, so that report lines go to its status instead
    // of standard error; it opens after those that do not, so that their
    // addresses are said first.
    bool covers_the_terminal;
    bool (*open)(const listener_options& options, view& opened);
};

// The table, in the order its usage is printed.
struct view_table {
    const view_row* const* rows;
    std::size_t count;
};
