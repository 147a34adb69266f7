// The viewers of the page: each a WebSocket session with a bounded queue of
// shared messages, and the audience they join, which broadcasts to them.
#pragma once

#include "display/view.h"
#include "views/web/web_beast.h"
#include "views/web/web_messages.h"

#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

using shared_message = std::shared_ptr<const std::string>;

struct viewer;

// What the web thread knows of its viewers. Touched by that thread alone.
struct web_audience {
    std::vector<std::shared_ptr<viewer>> viewers;
    std::size_t sessions; // the viewers and those still in their handshake
    // What a viewer who joins now is sent first: the state, the word on show
    // and, while paused, the words before it.
    shared_message latest_state;
    shared_message latest_word;
    shared_message latest_context;
    // States come in bursts (a thousand viewers joining, each a new count):
    // after one is sent, those that follow within a short while wait here,
    // the latest taking the place of the one before, and go out together.
    asio::steady_timer* state_timer;
    shared_message held_state;
    bool holding_states;
    void (*viewers_changed)(std::size_t count);
    void (*page_asked)(presentation_command command);
    bool closing; // being torn down: nobody is told of viewers leaving
};

// Queues `message` to every viewer, dropping those whose queue is full, and
// keeps it for the viewers who join later.
void broadcast(web_audience& audience, message_kind kind, const shared_message& message);

// Completes the WebSocket handshake of `upgrade`, read from `stream`, and
// makes it a viewer.
void start_viewer(web_audience& audience, beast::tcp_stream&& stream, http::request<http::empty_body>&& upgrade);
