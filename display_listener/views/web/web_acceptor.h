// The web view's acceptor: it listens, gives each connection one of the
// site's places (web_admission.h) and an HTTP session (web_session.h), and
// hands each viewer to the web threads in turn. It is started by
// start_web_server (web_server.h), and runs on the admission's thread.
#pragma once

#include "views/web/web_beast.h"
#include "views/web/web_server.h"
#include "views/web/web_session.h"

// The viewer goes to the next web thread in turn, or stays on the
// admission's own where its socket cannot move.
void hand_over(web_site& site, web_tcp_stream&& stream, http::request<http::empty_body>&& upgrade);
