// A Wine server in the test's own network.
//
// A program under Wine does not make its sockets itself: its wineserver
// does, in the network the server was started in. One server serves one
// prefix, so each test process runs on a private prefix of its own and
// starts that prefix's server from inside its namespace. The private prefix
// is a copy of a prepared one, its large drive_c shared by a link.
#pragma once

#include <string>

// Points WINEPREFIX at a private copy of `prepared_prefix` and starts its
// server and system services here. Call once, in the namespace, before the
// first Wine program; the server is stopped when the process ends, and the
// copy goes with the process's scratch folders. Returns false with the reason
// when Wine cannot be started.
bool start_wine_server(const std::string& prepared_prefix, const std::string& loader, const std::string& server,
                       std::string& reason);
