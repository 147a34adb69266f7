// The web view's server: it listens, reads each HTTP request, checks its
// token and Origin, serves the page's files, and hands a WebSocket upgrade
// to the audience.
#pragma once

#include "views/web/web_admission.h"
#include "views/web/web_beast.h"
#include "views/web/web_socket.h"

#include <cstddef>
#include <cstdint>
#include <string>

// The limits on what a browser may hold of the web view.
constexpr std::size_t MOST_VIEWERS = 2000;
constexpr std::size_t MOST_REQUEST_BYTES = 8192; // a request's line and headers, its blank line included

// All the web thread serves; touched by that thread alone once it runs.
struct web_site {
    std::string page;  // index.html, with the token in the links of its files
    std::string token; // empty where none is needed (a loopback address)
    web_places places; // of the connections not (yet) viewers
    web_audience audience;
};

// Listens on address:port (network byte order) and serves `site` on `io`;
// false with the reason reported when the address cannot be had.
bool start_web_server(asio::io_context& io, web_site& site, std::uint32_t address, std::uint16_t port);
