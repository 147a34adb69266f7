// The browser view: a page and its WebSocket, served from threads of its
// own (--web-threads, one a CPU by default), each with its own event loop
// and the viewers given it in turn as they join, showing what the
// presentation tells it to every viewer at once. The words, their pace and
// the feed stay on the listener's thread.
//
// It follows the web view's protocol as the lead fixed it, with these
// refinements:
// - The page's links to app.js and app.css carry ?token=TOKEN, put in by
//   the server: the page's script cannot add the token to its own address.
// - The URL is printed for the bound address; bound to 0.0.0.0, once for
//   each of the machine's IPv4 addresses (loopback left out).
// - A word all empty (between clients) is sent to the pages, which show no
//   word, and a viewer who joins then is sent no word.
// - A word's message carries the counts that change with it (shown, rate,
//   running_s); a state goes out when something else changed, or when the
//   counts changed and no word came for a second.
// - Limits: --web-viewers viewers at once (503 past it; by default what the
//   descriptor limit leaves room for, said at start), requests of at
//   most MOST_REQUEST_BYTES 8 KiB (8192 bytes) of line and headers, their
//   blank line included (431 past it; a body 413), page messages of 64
//   bytes (a longer one closes its viewer), 5 s to finish a request or a
//   handshake, and 32 messages queued to a viewer.
// - Connections not (yet) viewers hold places, MOST_VISITS_PER_PEER 32 of
//   one address and MOST_VISITS 256 in all (web_admission.h), held by the
//   first web thread alone, which admits every connection and hands each
//   viewer to the next thread in turn. The token is judged on the request
//   line, before the headers, and a request without it is answered 403 and
//   closed at once; a connection finding its places full takes the place
//   of the oldest still waiting for a request (one that has sent nothing of
//   it before one that has); a peer on loopback is never kept alive. So no peer without the token keeps a
//   viewer with it out.
// - A refused request is answered with a small page saying what to do,
//   never the token; what the RFCs say to refuse is refused (400), and a
//   viewer's close code that may not be sent is answered with 1002.
// - A viewer past those 32 is not closed at once: the messages waiting give
//   way to the current state, word and context, and only a viewer whose
//   write has not completed for 2 s is closed. Closed at once, every viewer
//   was closed together when the web thread fell behind a moment (a burst
//   of connections) and its queued broadcasts came ahead of the writes'
//   completions.
// - States that follow one another within 50 ms go out once, the latest.
// - On a loopback address (no token) a request whose Host names anything but
//   this machine (127.x.x.x, localhost, [::1]) is answered 403: otherwise a
//   site whose name an attacker points at 127.0.0.1 (DNS rebinding) could
//   watch and steer through a browser on this machine.
#pragma once

#include "display/view.h"
#include "options.h"
#include "views/web/web_messages.h"

// Starts serving on the options' web address and fills `shown`; false,
// with the reason reported, when it cannot (the port taken, or this build
// has no web view).
bool open_web_view(const listener_options& options, view& shown);

// A message made elsewhere (by the listener a follower follows), sent to
// every viewer and kept, by its kind, for those who join later, as the
// view's own are. From any thread, while the view is open.
void relay_web_message(message_kind kind, const char* json, std::size_t size);
