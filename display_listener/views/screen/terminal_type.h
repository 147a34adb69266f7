// Whether the terminal named by TERM can carry the full screen. Apart from
// the screen itself, because the terminal database's header defines names
// as common as `lines` and `columns`.
#pragma once

enum class terminal_type { usable, unknown, cannot_move_cursor };

// Looks TERM up for the terminal on `fd` without writing to it.
terminal_type check_terminal_type(int fd);
