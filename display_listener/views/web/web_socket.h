// The viewers of the page: each a WebSocket session with a bounded queue of
// shared messages, and the audience they join, which broadcasts to them.
#pragma once

#include "display/view.h"
#include "views/web/web_beast.h"
#include "views/web/web_messages.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// One message for all the viewers it is queued to, which counts its holders
// itself: so each place in a viewer's queue is one pointer, not two.
struct message_text {
    mutable std::atomic<std::size_t> holders {0};
    std::string text;
    // Its WebSocket frame's head (a text frame, whole), for a viewer whose
    // socket takes it at once, without a write of the stream's.
    unsigned char head[10] {};
    std::size_t head_size = 0;
};
using shared_message = boost::intrusive_ptr<const message_text>;

shared_message make_message(std::string&& text);
// The count's hooks, which boost::intrusive_ptr calls.
void intrusive_ptr_add_ref(const message_text* message);
void intrusive_ptr_release(const message_text* message);

struct viewer;

// What every web thread counts together: the limit holds across them all.
struct viewer_counts {
    std::atomic<std::size_t> sessions {0}; // the viewers and those still in their handshake
    std::atomic<std::size_t> viewers {0};
    std::size_t most_sessions = 0;
};

// What a viewer who joins is sent first, in this order: the state, the word
// on show and, while paused, the words before it. Which kind of message
// takes which place is the broadcast's table (web_socket.cpp).
enum class kept_message { state, word, context };
constexpr std::size_t KEPT_MESSAGES = 3;
constexpr std::size_t KEPT_STATE = static_cast<std::size_t>(kept_message::state);

// What one web thread knows of its viewers. Touched by that thread alone.
struct web_audience {
    asio::io_context* io;
    std::vector<std::shared_ptr<viewer>> viewers;
    viewer_counts* counts;
    // What a viewer who joins now is sent first, by kept_message.
    shared_message latest[KEPT_MESSAGES];
    // Viewers whose handshake ended before this thread was told any state
    // (as the view opens): they join with the first, so that none is sent
    // a word before the state it belongs to.
    std::vector<std::shared_ptr<viewer>> awaiting_state;
    // States come in bursts (a thousand viewers joining, each a new count):
    // each waits here a short while, the latest taking the place of the one
    // before, and goes out with the next word, or alone when none comes.
    asio::steady_timer* state_timer;
    shared_message held_state;
    bool holding_states;
    // A state whose only news is the counts a word carries waits a while
    // for the next word, which carries newer ones, and goes out without it.
    asio::steady_timer* counts_timer;
    shared_message held_counts;
    void (*viewers_changed)();
    void (*page_asked)(presentation_command command);
    bool closing; // being torn down: nobody is told of viewers leaving
};

// Queues `message` to every viewer of `audience` (at once or after a
// while, as its kind's row of PACING in web_socket.cpp says), dropping
// those whose queue is full, and keeps it for the viewers who join later.
void broadcast(web_audience& audience, message_kind kind, const shared_message& message);

// Ends every viewer of `audience`, joined or awaiting the first state,
// its thread stopped; nobody is told of them leaving.
void end_audience(web_audience& audience);

// Takes a place among the counts' sessions; false when all are taken.
bool reserve_session(viewer_counts& counts);
void give_back_session(viewer_counts& counts);

// Completes the WebSocket handshake of `upgrade`, read from `socket`, and
// makes it a viewer of `audience`; on the audience's thread, with a socket
// of its event loop. The session reserved is given back when it ends.
void start_viewer(web_audience& audience, web_tcp_socket&& socket, http::request<http::empty_body>&& upgrade);
