#include "views/screen/terminal_type.h"

#include <curses.h>
#include <term.h>

terminal_type check_terminal_type(int fd)
{
    int error = 0;
    if (setupterm(nullptr, fd, &error) != OK)
        return terminal_type::unknown;
    // cup is a string capability, so the answer is the string or none.
    const char* moves = tigetstr("cup");
    bool can_move = moves != nullptr;
    del_curterm(cur_term);
    return can_move ? terminal_type::usable : terminal_type::cannot_move_cursor;
}
