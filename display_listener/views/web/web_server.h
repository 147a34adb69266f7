// The web view's server as the view starts it: the site its threads serve,
// and its acceptor's start. The acceptor (web_acceptor.h) gives each
// connection an HTTP session (web_session.h), which checks its token, Host
// and Origin, serves the page's files, and hands a WebSocket upgrade back
// to the acceptor for a web thread's audience.
#pragma once

#include "options.h"
#include "report.h"
#include "views/web/web_admission.h"
#include "views/web/web_beast.h"
#include "views/web/web_socket.h"

#include <cstddef>
#include <cstdint>
#include <string>

// All the web threads serve. Its page and token stay as they are once the
// threads run, and its counts are shared by them all. The connections not
// yet viewers are the first thread's alone, the admission's: it accepts
// them, holds their places and reads their requests, as one thread can
// tell exactly which has spoken; a viewer is handed to the next thread in
// turn once its upgrade is answered.
struct web_site {
    std::string page;  // index.html, with the token in the links of its files
    std::string token; // empty where none is needed (a loopback address)
    viewer_counts counts;
    web_places places;                            // of the connections not (yet) viewers
    web_audience* audiences[MOST_WEB_THREADS] {}; // one a web thread, the admission's first
    std::size_t audience_count = 0;
    std::size_t next_audience = 0; // the admission's thread's alone
};

// Listens on address:port (network byte order) and admits on the first
// audience's thread; false with the reason reported when the address cannot
// be had.
bool start_web_server(web_site& site, std::uint32_t address, std::uint16_t port);

// A line a peer caused on a web thread (a refusal), limited as
// report_limited limits it and written by the listener's thread, whose
// sink (the screen's status line, say) is its own alone.
[[gnu::format(printf, 2, 3)]] void report_from_web_thread(report_limit& limit, const char* format, ...);
