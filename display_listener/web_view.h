// The browser view: a page and its WebSocket, served from a thread of its
// own, showing what the presentation tells it to every viewer at once.
#pragma once

#include "options.h"
#include "view.h"

// Starts serving on the options' web address and fills `shown`; false,
// with the reason reported, when it cannot (the port taken, or this build
// has no web view).
bool open_web_view(const listener_options& options, view& shown);
