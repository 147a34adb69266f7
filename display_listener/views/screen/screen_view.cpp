// The screen on the wide-character curses interface. The terminal is set up
// in open_screen_view and given back in close_screen, the one way out of
// every path. Signals are only noted (the platform's watch_signals), and
// take_input acts on them; the terminal's size and hang-up come through the
// platform too. The view draws what the presentation told it, once each
// moment is told.
#include "views/screen/screen_view.h"

#include "platform/listener_platform.h"
#include "report.h"
#include "text/safe_text.h"
#include "text/text_characters.h"
#include "text/utf8.h"
#include "views/screen/status_line.h"
#include "views/screen/terminal_type.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curses.h>
#include <cwchar>
#include <initializer_list>

namespace {

constexpr int KEYS_FD = 0;
constexpr int TERMINAL_FD = 1;
constexpr std::size_t TEXT_SIZE = sizeof(character_text::text);
constexpr std::size_t MOST_CHARACTERS = TEXT_SIZE;
constexpr int ESCAPE_DELAY_MS = 25;
constexpr short FOCUS_COLOUR = 1;
constexpr short CODE_COLOUR = 2;
constexpr std::size_t CODE_ROW_SIZE = 1024;
constexpr int CONTEXT_MARGIN = 2;
constexpr int CONTEXT_GAP = 2;
// A word of the context wider than this is cut when the dozen do not fit.
constexpr int CONTEXT_WORD_COLUMNS = 16;
constexpr char KEYS_HINT_UTF8[] = "space pause  +/- speed  \u2190/\u2192 step  q quit";
constexpr char KEYS_HINT_ASCII[] = "space pause  +/- speed  left/right step  q quit";
constexpr char CUT_MARK_UTF8[] = "\u2026";
constexpr char CUT_MARK_ASCII[] = "~";
// After a part of a word too wide for the screen, as the page marks it.
constexpr char CONTINUED_MARK_UTF8[] = "\u2010";
constexpr char CONTINUED_MARK_ASCII[] = "-";

// What the presentation told, kept to draw again after a resize.
struct screen_state {
    SCREEN* terminal;
    bool colours;
    bool utf8;
    bool terminal_bidi; // the terminal orders right-to-left text itself
    bool must_draw;

    char before[TEXT_SIZE];
    char focus[TEXT_SIZE];
    char after[TEXT_SIZE];
    // The parts' characters as the presentation cut them.
    text_character part_characters[3][MOST_WORD_BYTES + 1];
    std::size_t part_counts[3];
    bool more_after; // the word on show is a part, another part to follow
    std::size_t steps_back;

    char peer[PEER_NAME_SIZE];
    char waiting_on[WAITING_ON_SIZE];
    char report[REPORT_LINE_SIZE];
    presentation_state state;

    char context[CONTEXT_WORDS][TEXT_SIZE];
    std::size_t context_count;

    // Where a viewer on another machine opens the page, and whether its QR
    // code is on show (the key c).
    view_address address;
    bool showing_code;
};

struct screen_layout {
    int rows;
    int columns;
    int word_row;
    int focus_column;
    int report_row; // -1 for none
    int status_row; // -1 for none
};

screen_state on_screen;
text_character characters[MOST_CHARACTERS + 1];
wchar_t wide[TEXT_SIZE + 1];
// The word on show whole, its three parts one after the other, and the
// order its characters are written in.
char whole_word[3 * TEXT_SIZE];
text_character word_characters[3 * MOST_WORD_BYTES + 1];
std::size_t drawing_order[MOST_CHARACTERS + 1];

// --- drawing text ------------------------------------------------------------

// The safe text holds printable characters only, in UTF-8 whatever the
// locale's characters (the bytes form being ASCII).
std::size_t widen(const char* text, std::size_t size)
{
    std::size_t count = 0;
    for (std::size_t at = 0, length = 1; at < size; at += length) {
        char32_t character = decode_text_utf8(text + at, size - at, length);
        wide[count++] = character < U' ' ? L'?' : static_cast<wchar_t>(character);
    }
    return count;
}

// Draws the `count` characters `cut` of `text` from `column` on, each in
// its place; those beyond either edge or `last_column` are left out. The
// column after them.
int draw_characters(const char* text, const text_character* cut, std::size_t count, int row, int column,
                    int last_column, attr_t attributes)
{
    attron(attributes);
    for (std::size_t index = 0; index < count; ++index) {
        int width = static_cast<int>(cut[index].columns);
        if (column >= 0 && column + width <= last_column) {
            std::size_t first = cut[index].first;
            std::size_t length = widen(text + first, cut[index + 1].first - first);
            mvaddnwstr(row, column, wide, static_cast<int>(length));
        }
        column += width;
    }
    attroff(attributes);
    return column;
}

// The order in which the terminal is given the `count` characters `cut`
// of `text`: as they are read where it orders right-to-left text itself,
// else as they are to appear from left to right, since most terminals
// (tmux among them) do no bidi and draw each character where it is written.
void order_for_terminal(const char* text, const text_character* cut, std::size_t count)
{
    if (!on_screen.terminal_bidi) {
        visual_order(text, cut, count, drawing_order);
        return;
    }
    for (std::size_t index = 0; index < count; ++index)
        drawing_order[index] = index;
}

// Draws the characters in drawing_order from `column` on, the one of index
// `focus` (count for none) with `focus_attributes`; the column after them.
int draw_in_order(const char* text, const text_character* cut, std::size_t count, int row, int column,
                  int last_column, attr_t attributes, std::size_t focus, attr_t focus_attributes)
{
    for (std::size_t place = 0; place < count; ++place) {
        std::size_t index = drawing_order[place];
        column = draw_characters(text, cut + index, 1, row, column, last_column,
                                 index == focus ? focus_attributes : attributes);
    }
    return column;
}

// The same for a text not cut yet (the status, the report, the context).
int draw_text(const char* text, int row, int column, int last_column, attr_t attributes)
{
    std::size_t count = split_text(text, std::strlen(text), characters, MOST_CHARACTERS);
    order_for_terminal(text, characters, count);
    return draw_in_order(text, characters, count, row, column, last_column, attributes, count, attributes);
}

// --- where things go -------------------------------------------------------

// The focus column is a third across, so that any word of narrow characters
// as wide as the screen fits with its focus letter there. On one or two
// rows the word keeps the first.
screen_layout current_layout()
{
    screen_layout layout {LINES, COLS, 0, COLS / 3, -1, -1};
    if (layout.rows >= 3) {
        layout.word_row = (layout.rows - 2) / 2;
        layout.report_row = layout.rows - 2;
        layout.status_row = layout.rows - 1;
    } else if (layout.rows == 2) {
        layout.status_row = 1;
    } else if (on_screen.before[0] == '\0' && on_screen.focus[0] == '\0') {
        layout.status_row = 0;
    }
    return layout;
}

attr_t focus_attributes()
{
    return on_screen.colours ? A_BOLD | static_cast<attr_t>(COLOR_PAIR(FOCUS_COLOUR)) : A_BOLD | A_UNDERLINE;
}

// The word's three parts as one text, so that it is ordered as a whole; the
// count of its characters.
std::size_t join_word_parts()
{
    const char* texts[3] = {on_screen.before, on_screen.focus, on_screen.after};
    std::size_t size = 0;
    std::size_t count = 0;
    for (std::size_t part = 0; part < 3; ++part) {
        for (std::size_t index = 0; index < on_screen.part_counts[part]; ++index) {
            word_characters[count] = on_screen.part_characters[part][index];
            word_characters[count++].first += size;
        }
        std::size_t length = std::strlen(texts[part]);
        std::memcpy(whole_word + size, texts[part], length);
        size += length;
    }
    whole_word[size] = '\0';
    word_characters[count] = {size, size, 0, 0};
    return count;
}

// The mark that another part follows, where the part ends as it is read:
// on its left where the word is drawn right to left. The word's columns
// are [first_column, end_column); the screen keeps a column for the mark.
void draw_continued_mark(const screen_layout& layout, std::size_t count, int first_column, int end_column)
{
    bool right_to_left = false;
    for (std::size_t place = 0; place < count && !right_to_left && drawing_order[place] != 0; ++place)
        right_to_left = drawing_order[place] == count - 1;
    int column = right_to_left ? first_column - 1 : end_column;
    draw_text(on_screen.utf8 ? CONTINUED_MARK_UTF8 : CONTINUED_MARK_ASCII, layout.word_row, column, layout.columns,
              A_NORMAL);
}

// The focus character in the focus column, the others on either side in
// the order the terminal is given them.
void draw_word(const screen_layout& layout)
{
    std::size_t count = join_word_parts();
    std::size_t focus = on_screen.part_counts[1] > 0 ? on_screen.part_counts[0] : count;
    order_for_terminal(whole_word, word_characters, count);
    int before_focus = 0;
    for (std::size_t place = 0; place < count && drawing_order[place] != focus; ++place)
        before_focus += static_cast<int>(word_characters[drawing_order[place]].columns);
    int first_column = layout.focus_column - before_focus;
    int end_column = draw_in_order(whole_word, word_characters, count, layout.word_row, first_column,
                                   layout.columns, A_NORMAL, focus, focus_attributes());
    if (on_screen.more_after)
        draw_continued_mark(layout, count, first_column, end_column);
}

void draw_guides(const screen_layout& layout)
{
    int below_guides = layout.report_row >= 0 ? layout.report_row : layout.rows;
    for (int row : {layout.word_row - 1, layout.word_row + 1})
        if (row >= 0 && row < below_guides && row != layout.word_row)
            mvaddch(row, layout.focus_column, ACS_VLINE);
}

// --- the context ---------------------------------------------------------------

// The columns a context word takes, at most `most`.
int context_width(std::size_t index, int most)
{
    int width = static_cast<int>(text_columns(on_screen.context[index]));
    return width < most ? width : most;
}

// Where each context word from `first` on goes, each at most `most`
// columns wide, laid out from the margin to `line_end`: its row (counted
// from 0) and column. The rows they take.
int place_context(std::size_t first, int most, int line_end, int (&rows)[CONTEXT_WORDS],
                  int (&columns)[CONTEXT_WORDS])
{
    int row = 0;
    int column = CONTEXT_MARGIN;
    for (std::size_t index = first; index < on_screen.context_count; ++index) {
        int width = context_width(index, most);
        if (column + width > line_end && column > CONTEXT_MARGIN) {
            ++row;
            column = CONTEXT_MARGIN;
        }
        rows[index] = row;
        columns[index] = column;
        column += width + CONTEXT_GAP;
    }
    return row + 1;
}

// A word cut to `most` columns ends in a mark that says so.
void draw_context_word(std::size_t index, int row, int column, int most, attr_t attributes)
{
    const char* text = on_screen.context[index];
    int width = static_cast<int>(text_columns(text));
    if (width <= most) {
        draw_text(text, row, column, column + width, attributes);
        return;
    }
    draw_text(text, row, column, column + most - 1, attributes);
    draw_text(on_screen.utf8 ? CUT_MARK_UTF8 : CUT_MARK_ASCII, row, column + most - 1, column + most, attributes);
}

// The dozen words below the word, the one on show (the last) in bold, over
// the whole width. Where the rows are too few, words too long are cut, and
// then the oldest are left out.
void draw_context(const screen_layout& layout)
{
    int first_row = layout.word_row + 3;
    int room = (layout.report_row >= 0 ? layout.report_row : layout.rows) - first_row;
    int line_end = layout.columns - CONTEXT_MARGIN;
    int line = line_end - CONTEXT_MARGIN;
    if (room <= 0 || line <= 0 || on_screen.context_count == 0)
        return;
    int rows[CONTEXT_WORDS];
    int columns[CONTEXT_WORDS];
    int most = line;
    std::size_t first = 0;
    if (place_context(first, most, line_end, rows, columns) > room)
        most = CONTEXT_WORD_COLUMNS < line ? CONTEXT_WORD_COLUMNS : line;
    while (first + 1 < on_screen.context_count && place_context(first, most, line_end, rows, columns) > room)
        ++first;
    place_context(first, most, line_end, rows, columns);
    for (std::size_t index = first; index < on_screen.context_count; ++index) {
        attr_t attributes = index + 1 == on_screen.context_count ? A_BOLD : A_DIM;
        draw_context_word(index, first_row + rows[index], columns[index], most, attributes);
    }
}

// The status line, and the keys' hint where it has room.
void draw_status(const screen_layout& layout)
{
    static status_line status;
    int left = lay_out_status(on_screen.state, on_screen.steps_back, layout.columns, status);
    attron(A_REVERSE);
    mvhline(layout.status_row, 0, ' ', layout.columns);
    int column = 1;
    for (const status_field& field : status.fields) {
        if (!field.shown)
            continue;
        column = draw_text(field.text, layout.status_row, column + (column > 1 ? STATUS_FIELD_GAP : 0),
                           layout.columns, A_REVERSE);
    }
    const char* hint = on_screen.utf8 ? KEYS_HINT_UTF8 : KEYS_HINT_ASCII;
    int hint_width = static_cast<int>(text_columns(hint));
    if (left > hint_width + STATUS_FIELD_GAP)
        draw_text(hint, layout.status_row, layout.columns - hint_width - 1, layout.columns, A_REVERSE);
    attroff(A_REVERSE);
}

// A peer's text may hold characters the terminal draws wider or narrower
// than the width table says (a joined emoji: its parts each a cell to the
// library, one picture to the terminal), so the library's idea of what
// these rows hold can be wrong. They are written whole each time, as on a
// fresh terminal, not patched from that idea.
void forget_drawn_rows(const screen_layout& layout)
{
    int below = layout.report_row > layout.word_row ? layout.report_row : layout.word_row + 1;
    wredrawln(stdscr, layout.word_row, below - layout.word_row);
}

// --- the page's address ----------------------------------------------------------

// On the top row, where it leaves the word and its guides alone: the address
// a phone opens, its token in it.
void draw_address(const screen_layout& layout)
{
    if (on_screen.address.url[0] == '\0' || layout.word_row < 2)
        return;
    char line[TEXT_SIZE];
    static_cast<void>(std::snprintf(line, sizeof line, "web view on %s%s", on_screen.address.url,
                                    on_screen.address.code[0] != '\0' ? "  (c: its QR code)" : ""));
    draw_text(line, 0, 1, layout.columns, A_NORMAL);
}

// The QR code in place of the word, dark on light, from the top; where it
// does not fit, a line that says how large the screen must be.
void draw_code(const screen_layout& layout)
{
    const char* code = on_screen.address.code;
    int rows = 0;
    int width = 0;
    for (const char* end = std::strchr(code, '\n'); end != nullptr; end = std::strchr(end + 1, '\n'))
        ++rows;
    char row[CODE_ROW_SIZE];
    const char* end = std::strchr(code, '\n');
    if (end != nullptr && static_cast<std::size_t>(end - code) < sizeof row) {
        static_cast<void>(std::snprintf(row, sizeof row, "%.*s", static_cast<int>(end - code), code));
        width = static_cast<int>(text_columns(row));
    }
    int room = layout.report_row >= 0 ? layout.report_row : layout.rows;
    if (rows == 0 || width == 0 || rows > room || width > layout.columns) {
        static_cast<void>(std::snprintf(row, sizeof row, "the QR code needs %d rows and %d columns", rows, width));
        draw_text(row, 0, 1, layout.columns, A_NORMAL);
        return;
    }
    attr_t colours = on_screen.colours ? static_cast<attr_t>(COLOR_PAIR(CODE_COLOUR)) : A_REVERSE;
    int column = (layout.columns - width) / 2;
    for (int number = 0; number < rows; ++number, code = end + 1) {
        end = std::strchr(code, '\n');
        static_cast<void>(std::snprintf(row, sizeof row, "%.*s", static_cast<int>(end - code), code));
        draw_text(row, number, column, layout.columns, colours);
    }
}

void redraw()
{
    on_screen.must_draw = false;
    screen_layout layout = current_layout();
    erase();
    if (on_screen.showing_code) {
        draw_code(layout);
    } else {
        if (layout.rows >= 3)
            draw_guides(layout);
        if (layout.status_row != layout.word_row)
            draw_word(layout);
        draw_address(layout);
    }
    forget_drawn_rows(layout);
    if (on_screen.state.paused && !on_screen.showing_code)
        draw_context(layout);
    if (layout.report_row >= 0)
        draw_text(on_screen.report, layout.report_row, 1, layout.columns, A_NORMAL);
    if (layout.status_row >= 0)
        draw_status(layout);
    refresh();
}

// --- what the presentation tells ------------------------------------------------

void copy_text(char (&into)[TEXT_SIZE], const char* text)
{
    static_cast<void>(std::snprintf(into, TEXT_SIZE, "%s", text));
}

void show_word(const presented_word& word)
{
    copy_text(on_screen.before, word.before);
    copy_text(on_screen.focus, word.focus);
    copy_text(on_screen.after, word.after);
    for (std::size_t part = 0; part < 3; ++part) {
        std::size_t count = word.character_counts[part];
        if (word.characters[part] == nullptr || count > MOST_WORD_BYTES)
            count = 0;
        else
            std::memcpy(on_screen.part_characters[part], word.characters[part],
                        (count + 1) * sizeof(text_character));
        on_screen.part_counts[part] = count;
    }
    on_screen.more_after = word.more_after;
    on_screen.steps_back = word.steps_back;
    on_screen.must_draw = true;
}

void show_state(const presentation_state& state)
{
    on_screen.state = state;
    static_cast<void>(std::snprintf(on_screen.peer, sizeof on_screen.peer, "%s", state.peer));
    static_cast<void>(std::snprintf(on_screen.waiting_on, sizeof on_screen.waiting_on, "%s", state.waiting_on));
    static_cast<void>(std::snprintf(on_screen.report, sizeof on_screen.report, "%s", state.report));
    on_screen.state.peer = on_screen.peer;
    on_screen.state.waiting_on = on_screen.waiting_on;
    on_screen.state.report = on_screen.report;
    on_screen.address = state.address;
    on_screen.must_draw = true;
}

void show_context(const char* const* words, std::size_t count)
{
    on_screen.context_count = count < CONTEXT_WORDS ? count : CONTEXT_WORDS;
    for (std::size_t index = 0; index < on_screen.context_count; ++index)
        copy_text(on_screen.context[index], words[index]);
    on_screen.must_draw = true;
}

void update_done()
{
    if (on_screen.must_draw)
        redraw();
}

// A column is kept for the mark after a part of a word too wide.
std::size_t word_columns()
{
    return COLS > 2 ? static_cast<std::size_t>(COLS - 1) : 1;
}

bool ascii_only()
{
    return !on_screen.utf8;
}

// --- keys, signals and resizes ---------------------------------------------

// The key c shows the QR code of the page's address, and hides it again.
void toggle_code()
{
    on_screen.showing_code = !on_screen.showing_code;
    redraw();
}

void take_key(int kind, wint_t key, command_sink act)
{
    if (kind == KEY_CODE_YES) {
        if (key == KEY_UP || key == KEY_DOWN)
            act(key == KEY_UP ? presentation_command::faster : presentation_command::slower, 0);
        else if (key == KEY_LEFT || key == KEY_RIGHT)
            act(key == KEY_LEFT ? presentation_command::step_back : presentation_command::step_forward, 0);
        return;
    }
    if (key == L' ')
        act(presentation_command::toggle_pause, 0);
    else if (key == L'+' || key == L'=' || key == L'-')
        act(key == L'-' ? presentation_command::slower : presentation_command::faster, 0);
    else if (key == L'q' || key == L'Q')
        act(presentation_command::quit, 0);
    else if ((key == L'c' || key == L'C') && on_screen.address.code[0] != '\0')
        toggle_code();
}

void follow_resize()
{
    int rows = 0;
    int columns = 0;
    if (terminal_size(TERMINAL_FD, rows, columns))
        resizeterm(rows, columns);
    on_screen.must_draw = true;
}

// Acts on the signals noted and the keys waiting. A resize draws at once;
// what the keys change is drawn once the presentation has told it.
void take_input(command_sink act)
{
    if (signal_came(noted_signal::resize)) {
        follow_resize();
        redraw();
    }
    wint_t key = 0;
    for (int kind = get_wch(&key); kind != ERR; kind = get_wch(&key))
        take_key(kind, key, act);
    // A terminal that has hung up can never give a key again.
    if (signal_came(noted_signal::quit) || input_hung_up(KEYS_FD))
        act(presentation_command::quit, 0);
}

void close_screen()
{
    if (on_screen.terminal == nullptr)
        return;
    endwin();
    delscreen(on_screen.terminal);
    on_screen.terminal = nullptr;
    watch_signals(false);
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
    on_screen.colours = has_colors();
    if (on_screen.colours) {
        start_color();
        use_default_colors();
        init_pair(FOCUS_COLOUR, COLOR_RED, -1);
        init_pair(CODE_COLOUR, COLOR_BLACK, COLOR_WHITE);
    }
}

// A terminal the screen can take: a terminal, of a type known to move the cursor.
bool terminal_is_usable()
{
    if (!is_terminal(KEYS_FD) || !is_terminal(TERMINAL_FD)) {
        report("display_listener: --screen: standard input and output must be a terminal");
        return false;
    }
    const char* type = std::getenv("TERM");
    terminal_type kind = check_terminal_type(TERMINAL_FD);
    if (kind == terminal_type::unknown)
        report("display_listener: --screen: the terminal type '%.40s' is unknown", type != nullptr ? type : "");
    else if (kind == terminal_type::cannot_move_cursor)
        report("display_listener: --screen: the terminal type '%.40s' cannot move the cursor",
               type != nullptr ? type : "");
    return kind == terminal_type::usable;
}

} // namespace

bool open_screen_view(const listener_options& options, view& shown)
{
    if (!terminal_is_usable())
        return false;
    on_screen = {};
    on_screen.address = {"", ""};
    on_screen.terminal = newterm(nullptr, stdout, stdin);
    if (on_screen.terminal == nullptr) {
        const char* type = std::getenv("TERM");
        report("display_listener: --screen: the terminal type '%.40s' is unknown", type != nullptr ? type : "");
        return false;
    }
    set_up_terminal();
    // After the library's own handlers, which these replace.
    watch_signals(true);
    on_screen.utf8 = terminal_text_form() == text_form::reader;
    on_screen.terminal_bidi = options.terminal_bidi;
    shown = view {
        .input = KEYS_FD,
        .take_input = take_input,
        .show_word = show_word,
        .show_state = show_state,
        .show_context = show_context,
        .close = close_screen,
        .word_columns = word_columns,
        .ascii_only = ascii_only,
        .update_done = update_done,
    };
    return true;
}
