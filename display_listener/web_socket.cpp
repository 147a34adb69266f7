#include "web_socket.h"

#include "web_messages.h"
#include "web_server.h"

#include <array>
#include <chrono>

namespace {

// A viewer this many messages behind is dropped: it reconnects and is sent
// the current word, and no other viewer waits for it.
constexpr std::size_t MOST_QUEUED_MESSAGES = 32;
constexpr std::size_t MOST_PAGE_MESSAGE_BYTES = 64;
constexpr std::chrono::seconds HANDSHAKE_TIME {5};
// A viewer silent this long is pinged, and dropped when it does not answer.
constexpr std::chrono::seconds IDLE_TIME {300};
constexpr std::size_t WRITE_BUFFER_BYTES = 512;
// The system's send buffer of a viewer's socket: room for some hundred
// messages, so that a stalled viewer fills it, and then its queue, soon,
// and a thousand viewers hold little of the system's memory.
constexpr int SEND_BUFFER_BYTES = 16384;

} // namespace

struct viewer {
    websocket::stream<beast::tcp_stream> socket;
    web_audience& audience;
    beast::flat_buffer incoming {MOST_PAGE_MESSAGE_BYTES};
    std::array<shared_message, MOST_QUEUED_MESSAGES> queue;
    std::size_t first_queued = 0;
    std::size_t queued = 0;       // the first of them is being written
    std::size_t slot = 0;         // its place in audience.viewers
    bool newest_is_state = false; // the newest queued message is a state
    bool joined = false;
    bool dropped = false;

    viewer(beast::tcp_stream&& stream, web_audience& watched) : socket(std::move(stream)), audience(watched)
    {
        ++audience.sessions;
    }
    ~viewer()
    {
        --audience.sessions;
    }
    viewer(const viewer&) = delete;
    viewer& operator=(const viewer&) = delete;
};

namespace {

void join_audience(const std::shared_ptr<viewer>& joining)
{
    web_audience& audience = joining->audience;
    joining->slot = audience.viewers.size();
    audience.viewers.push_back(joining);
    joining->joined = true;
    audience.viewers_changed(audience.viewers.size());
}

void leave_audience(viewer& leaving)
{
    if (!leaving.joined)
        return;
    leaving.joined = false;
    web_audience& audience = leaving.audience;
    audience.viewers.back()->slot = leaving.slot;
    std::swap(audience.viewers[leaving.slot], audience.viewers.back());
    audience.viewers.pop_back();
    if (!audience.closing)
        audience.viewers_changed(audience.viewers.size());
}

// Closing the socket ends the read and the write in flight; their handlers
// then let go of the viewer.
void drop_viewer(viewer& dropping)
{
    if (dropping.dropped)
        return;
    dropping.dropped = true;
    beast::get_lowest_layer(dropping.socket).close();
    leave_audience(dropping);
}

void write_next(const std::shared_ptr<viewer>& writing)
{
    const std::string& message = *writing->queue[writing->first_queued];
    writing->socket.async_write(asio::buffer(message), [writing](error_code error, std::size_t) {
        writing->queue[writing->first_queued].reset();
        writing->first_queued = (writing->first_queued + 1) % MOST_QUEUED_MESSAGES;
        --writing->queued;
        if (error || writing->dropped) {
            drop_viewer(*writing);
            return;
        }
        if (writing->queued > 0)
            write_next(writing);
    });
}

// Only the latest state matters: one that follows a state still waiting
// (not in flight) takes its place, so that a burst of states (a thousand
// viewers joining) neither fills a viewer's queue nor costs it a write each.
void send_to_viewer(const std::shared_ptr<viewer>& receiving, const shared_message& message, bool is_state)
{
    if (receiving->dropped || message == nullptr)
        return;
    const std::size_t queued = receiving->queued;
    if (is_state && receiving->newest_is_state && queued >= 2) {
        receiving->queue[(receiving->first_queued + queued - 1) % MOST_QUEUED_MESSAGES] = message;
        return;
    }
    if (receiving->queued == MOST_QUEUED_MESSAGES) {
        drop_viewer(*receiving);
        return;
    }
    receiving->queue[(receiving->first_queued + receiving->queued) % MOST_QUEUED_MESSAGES] = message;
    receiving->newest_is_state = is_state;
    if (++receiving->queued == 1)
        write_next(receiving);
}

// A page's message is one of its commands or nothing the listener hears of.
void take_page_message(viewer& reading)
{
    presentation_command command = presentation_command::toggle_pause;
    const auto text = reading.incoming.cdata();
    if (reading.socket.got_text() &&
        read_page_command({static_cast<const char*>(text.data()), text.size()}, command))
        reading.audience.page_asked(command);
    reading.incoming.consume(reading.incoming.size());
}

void read_next(const std::shared_ptr<viewer>& reading)
{
    reading->socket.async_read(reading->incoming, [reading](error_code error, std::size_t) {
        if (error || reading->dropped) {
            drop_viewer(*reading);
            return;
        }
        take_page_message(*reading);
        read_next(reading);
    });
}

void welcome_viewer(const std::shared_ptr<viewer>& joining)
{
    join_audience(joining);
    const web_audience& audience = joining->audience;
    send_to_viewer(joining, audience.latest_state, true);
    send_to_viewer(joining, audience.latest_word, false);
    send_to_viewer(joining, audience.latest_context, false);
    read_next(joining);
}

void set_viewer_limits(websocket::stream<beast::tcp_stream>& socket)
{
    error_code ignored;
    beast::get_lowest_layer(socket).socket().set_option(asio::socket_base::send_buffer_size(SEND_BUFFER_BYTES),
                                                        ignored);
    websocket::stream_base::timeout timeouts {};
    timeouts.handshake_timeout = HANDSHAKE_TIME;
    timeouts.idle_timeout = IDLE_TIME;
    timeouts.keep_alive_pings = true;
    socket.set_option(timeouts);
    socket.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { add_security_headers(response); }));
    socket.read_message_max(MOST_PAGE_MESSAGE_BYTES);
    socket.write_buffer_bytes(WRITE_BUFFER_BYTES);
    socket.auto_fragment(false);
    socket.text(true);
}

} // namespace

void broadcast(web_audience& audience, message_kind kind, const shared_message& message)
{
    switch (kind) {
    case message_kind::word:
        audience.latest_word = message;
        break;
    case message_kind::no_word:
        audience.latest_word = nullptr;
        break;
    case message_kind::state:
        audience.latest_state = message;
        break;
    case message_kind::context:
        audience.latest_context = message;
        break;
    case message_kind::context_ended:
        audience.latest_context = nullptr;
        break;
    }
    // A viewer dropped here is replaced in its slot by the last, already served.
    for (std::size_t index = audience.viewers.size(); index > 0; --index) {
        std::shared_ptr<viewer> receiving = audience.viewers[index - 1];
        send_to_viewer(receiving, message, kind == message_kind::state);
    }
}

void start_viewer(web_audience& audience, beast::tcp_stream&& stream, http::request<http::empty_body>&& upgrade)
{
    stream.expires_never();
    auto joining = std::make_shared<viewer>(std::move(stream), audience);
    set_viewer_limits(joining->socket);
    joining->socket.async_accept(upgrade, [joining](error_code error) {
        if (error)
            return;
        welcome_viewer(joining);
    });
}
