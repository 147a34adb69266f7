// The web view's HTTP session, a visit: a connection from its first request
// until it closes or becomes a viewer. It reads each request's head, judges
// its token, Host and Origin, and answers the page's files or hands the
// WebSocket upgrade to the acceptor (web_acceptor.h), which gives the
// viewer a web thread. On the admission's thread alone (web_server.h).
#pragma once

#include "views/web/web_admission.h"
#include "views/web/web_beast.h"
#include "views/web/web_server.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

// The most a browser may send of a request's head: its line and headers,
// its blank line included.
constexpr std::size_t MOST_REQUEST_BYTES = 8192;

// Of a viewer's executor type, so that its socket becomes a viewer's as it
// is where it cannot move to another thread.
using web_tcp_stream = beast::basic_stream<tcp, web_executor>;

// One HTTP connection, from its first request until it closes or becomes a
// viewer, holding one of the site's places meanwhile; on the admission's
// thread alone.
struct visit {
    web_tcp_stream stream;
    web_site& site;
    beast::flat_buffer buffer {MOST_REQUEST_BYTES};
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::span_body<const char>> response;
    std::string refusal; // the page of a refused request, while it is written
    std::size_t place = NO_PLACE;
    std::size_t head_taken = 0; // bytes of this request's head the parser has taken
    bool line_checked = false;  // its request line has been looked at
    bool from_this_machine;     // a loopback peer, which is never kept alive

    visit(web_tcp_socket&& socket, web_site& served, bool local)
        : stream(std::move(socket)), site(served), from_this_machine(local)
    {
    }
    ~visit()
    {
        give_up_place(site.places, place);
    }
    visit(const visit&) = delete;
    visit& operator=(const visit&) = delete;
};

// Reads the visit's next request and answers it, holding its place among
// the site's meanwhile; the visit lives as long as its handlers.
void read_request(const std::shared_ptr<visit>& visiting);

// Ends the visit, dropping what it sent unread before the close; its
// handlers, woken by the close, let go of it.
void close_visit(visit& visiting);
