// The browser view: a page and its WebSocket, served from threads of its
// own (--web-threads, one a CPU by default), each with its own event loop
// and the viewers given it in turn as they join, showing what the
// presentation tells it to every viewer at once. The words, their pace and
// the feed stay on the listener's thread.
//
// What a page is sent and may send, its limits and who is let in are in
// the manual page (WEB VIEW) and docs/web-view.md; the threads' division of
// work in web_server.h and web_socket.h.
#pragma once

#include "display/view.h"
#include "options.h"
#include "views/web/web_messages.h"

// Starts serving on the options' web address and fills `shown`; false,
// with the reason reported, when it cannot (the port taken, or this build
// has no web view).
bool open_web_view(const listener_options& options, view& shown);

// Its row in the table of views.
extern const view_row WEB_VIEW;

// A message made elsewhere (by the listener a follower follows), sent to
// every viewer and kept, by its kind, for those who join later, as the
// view's own are. From any thread, while the view is open.
void relay_web_message(message_kind kind, const char* json, std::size_t size);
