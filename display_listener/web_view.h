// The browser view: a page and its WebSocket, served from a thread of its
// own, showing what the presentation tells it to every viewer at once.
//
// It follows the web view's protocol as the lead fixed it, with these
// refinements:
// - The page's links to app.js and app.css carry ?token=TOKEN, put in by
//   the server: the page's script cannot add the token to its own address.
// - The URL is printed for the bound address; bound to 0.0.0.0, once for
//   each of the machine's IPv4 addresses (loopback left out).
// - A word all empty (between clients) is sent to the pages, which show no
//   word, and a viewer who joins then is sent no word.
// - Limits: MOST_VIEWERS 2000 viewers at once (503 past it), requests of at
//   most MOST_REQUEST_BYTES 8 KiB of line and headers (431 past it; a body
//   413), page messages of 64 bytes (a longer one closes its viewer), 5 s to
//   finish a request or a handshake, MOST_VISITS 256 connections not (yet)
//   viewers, and 32 messages queued to a viewer before it is dropped.
#pragma once

#include "options.h"
#include "view.h"

// Starts serving on the options' web address and fills `shown`; false,
// with the reason reported, when it cannot (the port taken, or this build
// has no web view).
bool open_web_view(const listener_options& options, view& shown);
