// The full-screen display: one word at a time at a fixed place, its focus
// letter in one column, each word shown for its time at the chosen speed
// before it is answered. Keys pause it, change the speed and quit.
#pragma once

#include "display.h"
#include "options.h"

// Takes the terminal over and fills `shown`; false, with the reason
// reported, when there is no terminal to take or this build has no screen.
bool open_screen_display(const listener_options& options, display& shown);
