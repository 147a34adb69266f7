// The screen's row: its option and its usage. Builds without curses
// (Windows among them) have no full-screen display, so their usage does not
// offer one, and --screen's stand-in says why it cannot open.
#include "views/screen/screen_view.h"

#include <cstring>

namespace {

#ifdef DISPLAY_LISTENER_SCREEN
constexpr char SCREEN_SYNOPSIS[] = " [--screen [--terminal-bidi]]";
constexpr char SCREEN_LINES[] = "  --screen           show each word alone, full-screen, at its reading pace\n"
                                "  --terminal-bidi    the terminal orders right-to-left text itself (the screen\n"
                                "                     then writes it in reading order, not as drawn)\n";
constexpr const char* SCREEN_PACE_NAME = "--screen";
#else
constexpr char SCREEN_SYNOPSIS[] = "";
constexpr char SCREEN_LINES[] = "";
constexpr const char* SCREEN_PACE_NAME = nullptr;
#endif

constexpr view_option SCREEN_OPTIONS[] = {
    {"--screen", false, nullptr},
    {"--terminal-bidi", false, "only --screen writes to the terminal"},
};

bool set_screen_option(const view_option& option, const char*, listener_options& options)
{
    if (std::strcmp(option.name, "--terminal-bidi") == 0)
        options.terminal_bidi = true;
    else
        options.screen = true;
    return true;
}

bool screen_chosen(const listener_options& options)
{
    return options.screen;
}

} // namespace

const view_row SCREEN_VIEW = {
    .synopsis = SCREEN_SYNOPSIS,
    .lines = SCREEN_LINES,
    .section = "",
    .options = SCREEN_OPTIONS,
    .option_count = sizeof SCREEN_OPTIONS / sizeof SCREEN_OPTIONS[0],
    .set = set_screen_option,
    .fit = nullptr,
    .chosen = screen_chosen,
    .paces_words = true,
    .pace_name = SCREEN_PACE_NAME,
    .covers_the_terminal = true,
    .open = open_screen_view,
};
