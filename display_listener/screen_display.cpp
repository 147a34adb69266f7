// The screen on the wide-character curses interface. The terminal is set up
// in open_screen_display and given back in close_screen, the one way out of
// every path. Signal handlers only set flags; the wait loops act on them.
#include "screen_display.h"

#include "connection.h"
#include "report.h"
#include "safe_text.h"
#include "screen_timing.h"

#include <curses.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <initializer_list>

namespace {

constexpr int KEYS_FD = 0;
constexpr int TERMINAL_FD = 1;
constexpr std::size_t TEXT_SIZE = safe_text_capacity(WORD_PIECE_SIZE);
constexpr std::size_t CONTEXT_WORDS = 12;
constexpr std::uint64_t SPEED_STEP = 20;
constexpr std::size_t WHERE_SIZE = 64;
constexpr std::size_t REPORT_SIZE = 512;
// A signal that arrives just before a wait here is acted on this late at most.
constexpr std::uint64_t LONGEST_WAIT_US = std::uint64_t {250} * 1000;
constexpr int ESCAPE_DELAY_MS = 25;
constexpr short FOCUS_COLOUR = 1;
constexpr int CONTEXT_MARGIN = 2;
constexpr char KEYS_HINT[] = "space pause  +/- speed  q quit";

volatile std::sig_atomic_t quit_signalled = 0;
volatile std::sig_atomic_t resize_signalled = 0;

// One character on the screen: a base character and the marks combined with
// it, and the columns taken before it.
struct text_cell {
    std::size_t first;
    std::size_t count;
    std::size_t column;
};

// A safe text as wide characters, in cells; cells[cell_count] is the end.
struct wide_text {
    wchar_t wide[TEXT_SIZE + 1];
    text_cell cells[TEXT_SIZE + 1];
    std::size_t cell_count;
};

struct screen_layout {
    int rows;
    int columns;
    int word_row;
    int focus_column;
};

struct screen_state {
    SCREEN* terminal;
    bool colours;
    std::uint64_t words_per_minute;
    std::uint64_t words_shown;
    bool paused;
    bool asked_to_quit;
    bool word_on_screen;
    std::uint64_t last_answered_us;
    std::size_t part_first;
    std::size_t part_end;
    char where[WHERE_SIZE];
    char report_line[REPORT_SIZE];
    char context[CONTEXT_WORDS][TEXT_SIZE];
    std::size_t context_next;
    std::size_t context_count;
};

screen_state view;
wide_text shown_word;
wide_text context_word;

// --- text into cells -------------------------------------------------------

// The safe text holds printable characters only; anything the locale still
// calls unprintable becomes '?', so that nothing else reaches the terminal.
wchar_t next_character(const char*& next, const char* end, std::mbstate_t& state, int& width)
{
    wchar_t character = L'?';
    std::size_t used = std::mbrtowc(&character, next, static_cast<std::size_t>(end - next), &state);
    if (used == 0 || used > static_cast<std::size_t>(end - next)) {
        character = L'?';
        used = 1;
        state = {};
    }
    next += used;
    width = wcwidth(character);
    if (width < 0 || character < L' ') {
        character = L'?';
        width = 1;
    }
    return character;
}

// A mark that combines with the character before it joins that cell; one
// with nothing before it gets a space to sit on.
void make_wide_text(const char* safe, wide_text& text)
{
    const char* next = safe;
    const char* end = safe + std::strlen(safe);
    std::mbstate_t state {};
    std::size_t length = 0;
    std::size_t column = 0;
    text.cell_count = 0;
    while (next < end) {
        int width = 0;
        wchar_t character = next_character(next, end, state, width);
        if (width == 0 && text.cell_count == 0) {
            text.cells[text.cell_count++] = {length, 1, column};
            text.wide[length++] = L' ';
            ++column;
        } else if (width > 0) {
            text.cells[text.cell_count++] = {length, 0, column};
            column += static_cast<std::size_t>(width);
        }
        text.wide[length++] = character;
        ++text.cells[text.cell_count - 1].count;
    }
    text.cells[text.cell_count] = {length, 0, column};
}

std::size_t width_of(const wide_text& text, std::size_t first, std::size_t end)
{
    return text.cells[end].column - text.cells[first].column;
}

word_shape shape_of(const wide_text& text, std::size_t first, std::size_t end)
{
    word_shape shape {end - first, false, false};
    std::size_t start = text.cells[first].first;
    std::size_t last = text.cells[end].first;
    while (last > start && is_closing_mark(text.wide[last - 1]))
        --last;
    if (last > start) {
        shape.ends_sentence = is_sentence_end(text.wide[last - 1]);
        shape.ends_clause = is_clause_end(text.wide[last - 1]);
    }
    return shape;
}

// --- where things go -------------------------------------------------------

// The focus column is a third across, so that any word of narrow characters
// as wide as the screen fits with its focus letter there.
screen_layout current_layout()
{
    screen_layout layout {};
    layout.rows = LINES;
    layout.columns = COLS;
    layout.word_row = LINES > 2 ? (LINES - 2) / 2 : 0;
    layout.focus_column = COLS / 3;
    return layout;
}

bool part_fits(const wide_text& text, std::size_t first, std::size_t end, const screen_layout& layout)
{
    std::size_t focus = first + focus_character(end - first);
    return width_of(text, first, focus) <= static_cast<std::size_t>(layout.focus_column) &&
           width_of(text, focus, end) <= static_cast<std::size_t>(layout.columns - layout.focus_column);
}

// The end of the longest part from `first` on that fits; one character at
// least, whatever the screen.
std::size_t part_end(const wide_text& text, std::size_t first, const screen_layout& layout)
{
    std::size_t end = first + 1;
    while (end < text.cell_count && part_fits(text, first, end + 1, layout))
        ++end;
    return end;
}

// --- drawing ---------------------------------------------------------------

// Draws the cells from `column` on; those beyond either edge are left out.
int draw_cells(const wide_text& text, std::size_t first, std::size_t end, int row, int column,
               const screen_layout& layout, attr_t attributes)
{
    attron(attributes);
    for (std::size_t cell = first; cell < end; ++cell) {
        int width = static_cast<int>(width_of(text, cell, cell + 1));
        if (column >= 0 && column + width <= layout.columns)
            mvaddnwstr(row, column, text.wide + text.cells[cell].first, static_cast<int>(text.cells[cell].count));
        column += width;
    }
    attroff(attributes);
    return column;
}

attr_t focus_attributes()
{
    return view.colours ? A_BOLD | static_cast<attr_t>(COLOR_PAIR(FOCUS_COLOUR)) : A_BOLD | A_UNDERLINE;
}

void draw_part(const screen_layout& layout)
{
    std::size_t first = view.part_first;
    std::size_t end = view.part_end;
    if (first == end)
        return;
    std::size_t focus = first + focus_character(end - first);
    int column = layout.focus_column - static_cast<int>(width_of(shown_word, first, focus));
    column = draw_cells(shown_word, first, focus, layout.word_row, column, layout, A_NORMAL);
    column = draw_cells(shown_word, focus, focus + 1, layout.word_row, column, layout, focus_attributes());
    draw_cells(shown_word, focus + 1, end, layout.word_row, column, layout, A_NORMAL);
}

void draw_guides(const screen_layout& layout)
{
    for (int row : {layout.word_row - 1, layout.word_row + 1})
        if (row >= 0 && row < layout.rows - 2)
            mvaddch(row, layout.focus_column, ACS_VLINE);
}

// The last words, oldest first, the one on screen in bold, below the word.
void draw_context(const screen_layout& layout)
{
    int row = layout.word_row + 3;
    int column = CONTEXT_MARGIN;
    int line_end = layout.columns - CONTEXT_MARGIN;
    for (std::size_t index = 0; index < view.context_count; ++index) {
        std::size_t slot = (view.context_next + CONTEXT_WORDS - view.context_count + index) % CONTEXT_WORDS;
        make_wide_text(view.context[slot], context_word);
        std::size_t end = context_word.cell_count;
        while (end > 0 && width_of(context_word, 0, end) > static_cast<std::size_t>(line_end - CONTEXT_MARGIN))
            --end;
        int width = static_cast<int>(width_of(context_word, 0, end));
        if (column + width > line_end && column > CONTEXT_MARGIN) {
            ++row;
            column = CONTEXT_MARGIN;
        }
        if (row >= layout.rows - 2)
            return;
        attr_t attributes = index + 1 == view.context_count ? A_BOLD : A_DIM;
        column = draw_cells(context_word, 0, end, row, column, layout, attributes) + 2;
    }
}

void draw_status(const screen_layout& layout)
{
    char line[WHERE_SIZE + 64];
    int length =
        std::snprintf(line, sizeof line, " %s  shown %llu  %llu wpm  %s", view.where,
                      static_cast<unsigned long long>(view.words_shown),
                      static_cast<unsigned long long>(view.words_per_minute), view.paused ? "paused" : "running");
    int hint_column = layout.columns - static_cast<int>(sizeof KEYS_HINT);
    attron(A_REVERSE);
    mvhline(layout.rows - 1, 0, ' ', layout.columns);
    mvaddnstr(layout.rows - 1, 0, line, layout.columns);
    if (hint_column > length + 1)
        mvaddstr(layout.rows - 1, hint_column, KEYS_HINT);
    attroff(A_REVERSE);
}

void redraw()
{
    screen_layout layout = current_layout();
    erase();
    draw_guides(layout);
    if (view.word_on_screen)
        draw_part(layout);
    if (view.paused)
        draw_context(layout);
    if (layout.rows > 1)
        mvaddnstr(layout.rows - 2, 1, view.report_line, layout.columns - 1);
    draw_status(layout);
    refresh();
}

// --- keys, signals and resizes ---------------------------------------------

void change_speed(bool faster)
{
    std::uint64_t speed = view.words_per_minute;
    if (faster)
        speed = speed + SPEED_STEP > MAX_WORDS_PER_MINUTE ? MAX_WORDS_PER_MINUTE : speed + SPEED_STEP;
    else
        speed = speed < MIN_WORDS_PER_MINUTE + SPEED_STEP ? MIN_WORDS_PER_MINUTE : speed - SPEED_STEP;
    view.words_per_minute = speed;
}

void take_key(int kind, wint_t key)
{
    if (kind == KEY_CODE_YES) {
        if (key == KEY_UP || key == KEY_DOWN)
            change_speed(key == KEY_UP);
        return;
    }
    if (key == L' ')
        view.paused = !view.paused;
    else if (key == L'+' || key == L'=' || key == L'-')
        change_speed(key != L'-');
    else if (key == L'q' || key == L'Q')
        view.asked_to_quit = true;
}

// True when the terminal has gone: no key can ever come again.
bool keys_hung_up()
{
    pollfd keys {KEYS_FD, POLLIN, 0};
    return poll(&keys, 1, 0) > 0 && (keys.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void follow_resize()
{
    winsize size {};
    if (ioctl(TERMINAL_FD, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0)
        resizeterm(size.ws_row, size.ws_col);
}

// Acts on the signals noted and the keys waiting, and draws the outcome.
display_step take_events()
{
    if (resize_signalled != 0) {
        resize_signalled = 0;
        follow_resize();
    }
    wint_t key = 0;
    for (int kind = get_wch(&key); kind != ERR; kind = get_wch(&key))
        take_key(kind, key);
    if (quit_signalled != 0 || keys_hung_up())
        view.asked_to_quit = true;
    if (view.asked_to_quit)
        return display_step::quit;
    redraw();
    return display_step::go_on;
}

bool events_noted()
{
    return quit_signalled != 0 || resize_signalled != 0;
}

// True when a key, a signal or a hang-up came within `timeout_us`.
bool wait_for_events(std::uint64_t timeout_us)
{
    pollfd keys {KEYS_FD, POLLIN, 0};
    timespec limit {static_cast<time_t>(timeout_us / 1000000), static_cast<long>(timeout_us % 1000000) * 1000};
    return ppoll(&keys, 1, &limit, nullptr) != 0;
}

// --- the display's calls ---------------------------------------------------

// When the word was answered before, so that the next one's time can count
// from there: otherwise the round trip to the client would come on top of
// every word, and the pace would hang on the network.
std::uint64_t showing_starts(std::uint64_t time_us)
{
    std::uint64_t now = now_us();
    bool follows_at_once = now >= view.last_answered_us && now - view.last_answered_us <= time_us / 4;
    return follows_at_once ? view.last_answered_us : now;
}

// Keeps the part on the screen for `time_us` unpaused, serving keys and
// signals meanwhile. A pause starts the time over when it ends.
display_step hold(std::uint64_t time_us)
{
    std::uint64_t deadline = showing_starts(time_us) + time_us;
    for (;;) {
        bool was_paused = view.paused;
        std::uint64_t now = now_us();
        if (!was_paused && now >= deadline) {
            view.last_answered_us = deadline;
            return display_step::go_on;
        }
        std::uint64_t wait = was_paused || deadline - now > LONGEST_WAIT_US ? LONGEST_WAIT_US : deadline - now;
        if ((wait_for_events(wait) || events_noted()) && take_events() == display_step::quit)
            return display_step::quit;
        if (was_paused && !view.paused)
            deadline = now_us() + time_us;
    }
}

display_step show_part(std::size_t first, std::size_t end)
{
    view.word_on_screen = true;
    view.part_first = first;
    view.part_end = end;
    redraw();
    return hold(showing_time_us(shape_of(shown_word, first, end), view.words_per_minute));
}

// The word's safe text goes into the context ring, and is shown from there.
const char* keep_in_context(const unsigned char* word, std::size_t size)
{
    char* text = view.context[view.context_next];
    make_safe_text(word, size, text);
    view.context_next = (view.context_next + 1) % CONTEXT_WORDS;
    if (view.context_count < CONTEXT_WORDS)
        ++view.context_count;
    return text;
}

display_step show_word_for_its_time(const unsigned char* word, std::size_t size)
{
    make_wide_text(keep_in_context(word, size), shown_word);
    ++view.words_shown;
    if (shown_word.cell_count == 0)
        return show_part(0, 0);
    for (std::size_t first = 0; first < shown_word.cell_count;) {
        std::size_t end = part_end(shown_word, first, current_layout());
        if (show_part(first, end) == display_step::quit)
            return display_step::quit;
        first = end;
    }
    return display_step::go_on;
}

// The word is held inside present_word until the presentation takes the
// time over; a quit asked meanwhile is acted on at the next tick.
void present_word(const unsigned char* word, std::size_t size)
{
    if (show_word_for_its_time(word, size) == display_step::quit)
        view.asked_to_quit = true;
}

bool word_held()
{
    return false;
}

display_step tick()
{
    return view.asked_to_quit ? display_step::quit : take_events();
}

std::uint64_t next_tick_us()
{
    return view.asked_to_quit ? 0 : now_us() + LONGEST_WAIT_US;
}

void clients_queued(std::size_t) {}

void word_answered(const unsigned char*, std::size_t) {}

void show_waiting(const char* listening_on)
{
    static_cast<void>(std::snprintf(view.where, sizeof view.where, "waiting on %s", listening_on));
    view.word_on_screen = false;
    redraw();
}

void show_client(const char* peer)
{
    static_cast<void>(std::snprintf(view.where, sizeof view.where, "%s", peer));
    report("connection from %s", peer);
}

void client_gone(const char*) {}

// Report lines are the listener's own ASCII; anything else becomes '?'.
void show_report(const char* line)
{
    std::size_t length = 0;
    for (; line[length] != '\0' && length + 1 < REPORT_SIZE; ++length) {
        auto byte = static_cast<unsigned char>(line[length]);
        view.report_line[length] = byte >= ' ' && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    view.report_line[length] = '\0';
    redraw();
}

void set_signal(int number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = handler == SIG_DFL ? 0 : SA_RESTART;
    sigaction(number, &action, nullptr);
}

constexpr int QUIT_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// A listener that leaves by itself (a failure, or --once) leaves its last
// report on standard error, where it outlasts the screen.
void close_screen()
{
    if (view.terminal == nullptr)
        return;
    endwin();
    delscreen(view.terminal);
    view.terminal = nullptr;
    for (int number : QUIT_SIGNALS)
        set_signal(number, SIG_DFL);
    set_signal(SIGWINCH, SIG_DFL);
    if (!view.asked_to_quit && view.report_line[0] != '\0')
        report_to_standard_error(view.report_line);
}

void set_up_terminal()
{
    cbreak();
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    curs_set(0);
    set_escdelay(ESCAPE_DELAY_MS);
    view.colours = has_colors();
    if (view.colours) {
        start_color();
        use_default_colors();
        init_pair(FOCUS_COLOUR, COLOR_RED, -1);
    }
}

} // namespace

extern "C" {

static void note_quit(int)
{
    quit_signalled = 1;
}

static void note_resize(int)
{
    resize_signalled = 1;
}
}

bool open_screen_display(const listener_options& options, display& shown)
{
    if (isatty(KEYS_FD) == 0 || isatty(TERMINAL_FD) == 0) {
        report("display_listener: --screen: standard input and output must be a terminal");
        return false;
    }
    view = {};
    view.terminal = newterm(nullptr, stdout, stdin);
    if (view.terminal == nullptr) {
        const char* type = std::getenv("TERM");
        report("display_listener: --screen: the terminal type '%.40s' is unknown", type != nullptr ? type : "");
        return false;
    }
    set_up_terminal();
    // After the library's own handlers, which these replace.
    for (int number : QUIT_SIGNALS)
        set_signal(number, note_quit);
    set_signal(SIGWINCH, note_resize);
    view.words_per_minute = options.words_per_minute;
    static_cast<void>(std::snprintf(view.where, sizeof view.where, "starting"));
    shown = display {
        .inputs = {KEYS_FD, NO_SOCKET},
        .tick = tick,
        .next_tick_us = next_tick_us,
        .waiting = show_waiting,
        .client_connected = show_client,
        .client_gone = client_gone,
        .clients_queued = clients_queued,
        .present_word = present_word,
        .word_held = word_held,
        .word_answered = word_answered,
        .report = show_report,
        .close = close_screen,
    };
    redraw();
    return true;
}
