// A page's WebSocket as a test opens it: a small Beast client of the web
// view's protocol, every wait bounded.
#pragma once

#include "views/web/web_beast.h"

#include <chrono>
#include <deque>
#include <string>
#include <vector>

constexpr int VIEWER_PORT = 8080;
constexpr std::chrono::seconds VIEWER_TIME_LIMIT {5};

// Runs `io` until `done`: every operation started has a time limit, so it
// comes. (A WebSocket's idle timer runs on, so `io` never runs out of work.)
void run_until(asio::io_context& io, const bool& done);

struct viewer_client {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> socket {io};
    beast::flat_buffer buffer;
    std::deque<std::string> lines; // of a WebSocket message read, not yet taken
    websocket::response_type handshake;
    bool open = false;
    std::chrono::seconds time_limit = VIEWER_TIME_LIMIT; // for the handshake, and between two messages
};

// A socket that connects from the address `source`, where one is given.
void bind_source(tcp::socket& socket, const char* source);

// Opens `client` on address:port/live`query`, as a browser on `origin` would,
// from `source` where one is given; `receive_buffer` > 0 makes the system's
// receive buffer that small, for a viewer that is to stall soon.
bool open_viewer(viewer_client& client, const char* address, const std::string& query = "",
                 const std::string& origin = "", int receive_buffer = 0, const char* source = nullptr,
                 int port = VIEWER_PORT);

// The next message (messages that waited come in one WebSocket message, a
// line each), or "" when none comes within the time limit or the viewer has
// been closed.
std::string next_message(viewer_client& client);

void send_message(viewer_client& client, const std::string& text);
// One message of `parts`, a frame each, the last one ending it.
void send_in_parts(viewer_client& client, const std::vector<std::string>& parts);

// The message of `type` next among the client's, skipping others; "" if none comes.
std::string next_of_type(viewer_client& client, const std::string& type, int most_skipped = 200);

std::string field_text(const std::string& json, const std::string& name);
long long field_number(const std::string& json, const std::string& name);
