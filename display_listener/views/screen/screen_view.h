// The full-screen view: the word on show at a fixed place, its focus letter
// in one column, the status below it; its keys pause, step back and forth,
// change the speed and quit.
#pragma once

#include "display/view.h"
#include "options.h"

// Takes the terminal over and fills `shown`; false, with the reason
// reported, when there is no terminal to take, it cannot move the cursor,
// or this build has no screen.
bool open_screen_view(const listener_options& options, view& shown);

// Its row in the table of views.
extern const view_row SCREEN_VIEW;
