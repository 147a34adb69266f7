#include "views/web/web_socket.h"

#include "views/web/web_access.h"
#include "views/web/web_messages.h"

#include "platform/listener_platform.h"

#include <array>
#include <chrono>
#include <iterator>

namespace {

// A viewer this many messages behind is sent only the current state, word
// and context in place of those waiting; one that has not taken a message
// for STALL_TIME as well is dropped (its page reconnects and is sent the
// current word). So no viewer holds more than this, none waits for another,
// and a web thread that falls behind a moment drops nobody.
constexpr std::size_t MOST_QUEUED_MESSAGES = 32;
// The messages waiting for a viewer go out together, as one WebSocket
// message of one line each (the JSON holds no line end), in one write: a
// viewer that fell behind catches up at the cost of one. At most so many,
// so that a catch-up always finds room for the state, word and context.
constexpr std::size_t MOST_GATHERED = MOST_QUEUED_MESSAGES - 4;
constexpr std::chrono::milliseconds STALL_TIME {2000};
constexpr std::size_t MOST_PAGE_MESSAGE_BYTES = 64;
// A viewer silent this long is pinged, and dropped when it does not answer.
constexpr std::chrono::seconds IDLE_TIME {300};
constexpr std::size_t WRITE_BUFFER_BYTES = 512;
// A state waits this long for a word to take it along, and at most one
// state in this time goes out to every viewer.
constexpr std::chrono::milliseconds STATE_INTERVAL {50};
// How long a state whose only news is the counts waits for the next word
// to carry them: longer than a word shows at the fastest pace, so that at
// that pace every viewer is sent one message a word.
constexpr std::chrono::milliseconds COUNTS_WAIT {1000};
// The system's send buffer of a viewer's socket: room for some hundred
// messages, so that a stalled viewer fills it, and then its queue, soon,
// and a thousand viewers hold little of the system's memory.
constexpr int SEND_BUFFER_BYTES = 16384;

// The messages of a write, read in place from the viewer's queue: `count`
// of them from `first` on, round the ring. A buffer sequence of its own, so
// that no viewer keeps an array of buffers beside its queue.
struct queued_messages {
    // Beast and Asio step it forward and back by prefix alone.
    struct iterator {
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = asio::const_buffer;
        using difference_type = std::ptrdiff_t;
        using pointer = const asio::const_buffer*;
        using reference = asio::const_buffer;

        const shared_message* ring;
        std::size_t position; // in the ring, counted on past its end

        asio::const_buffer operator*() const
        {
            return asio::buffer(ring[position % MOST_QUEUED_MESSAGES]->text);
        }
        iterator& operator++()
        {
            ++position;
            return *this;
        }
        iterator& operator--()
        {
            --position;
            return *this;
        }
        bool operator==(const iterator& other) const = default;
    };
    using const_iterator = iterator;
    using value_type = asio::const_buffer;

    const shared_message* ring;
    std::size_t first;
    std::size_t count;

    iterator begin() const
    {
        return {ring, first};
    }
    iterator end() const
    {
        return {ring, first + count};
    }
};

// Without permessage-deflate, which the page never asks for: its options
// would sit in every viewer all the same.
using viewer_stream = websocket::stream<web_tcp_socket, false>;

} // namespace

using clock_type = std::chrono::steady_clock;

struct viewer {
    // On the bare socket: the WebSocket keeps its own timer, and a write
    // costs no timer of the TCP stream's besides.
    viewer_stream socket;
    web_audience& audience;
    beast::flat_static_buffer<MOST_PAGE_MESSAGE_BYTES + 1> incoming;
    std::array<shared_message, MOST_QUEUED_MESSAGES> queue;
    std::size_t first_queued = 0;
    std::size_t queued = 0;  // the first `writing` of them are being written
    std::size_t writing = 0; // 0 while no write is in flight
    std::size_t slot = 0;    // its place in audience.viewers
    clock_type::time_point write_started {};
    bool newest_is_state = false; // the newest queued message is a state
    bool joined = false;
    bool dropped = false;

    viewer(web_tcp_socket&& stream, web_audience& watched) : socket(std::move(stream)), audience(watched) {}
    ~viewer()
    {
        give_back_session(*audience.counts);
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
    audience.counts->viewers.fetch_add(1);
    audience.viewers_changed();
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
    audience.counts->viewers.fetch_sub(1);
    if (!audience.closing)
        audience.viewers_changed();
}

// Closing the socket ends the read and the write in flight; their handlers
// then let go of the viewer.
void drop_viewer(viewer& dropping)
{
    if (dropping.dropped)
        return;
    dropping.dropped = true;
    error_code ignored;
    dropping.socket.next_layer().close(ignored);
    leave_audience(dropping);
}

// Every message waiting (up to MOST_GATHERED) in one write.
void write_next(const std::shared_ptr<viewer>& writing)
{
    viewer& sending = *writing;
    sending.writing = sending.queued < MOST_GATHERED ? sending.queued : MOST_GATHERED;
    sending.write_started = clock_type::now();
    const queued_messages messages {sending.queue.data(), sending.first_queued, sending.writing};
    sending.socket.async_write(messages, [writing](error_code error, std::size_t) {
        viewer& sent = *writing;
        for (std::size_t index = 0; index < sent.writing; ++index)
            sent.queue[(sent.first_queued + index) % MOST_QUEUED_MESSAGES].reset();
        sent.first_queued = (sent.first_queued + sent.writing) % MOST_QUEUED_MESSAGES;
        sent.queued -= sent.writing;
        sent.writing = 0;
        if (error || sent.dropped) {
            drop_viewer(sent);
            return;
        }
        if (sent.queued > 0)
            write_next(writing);
    });
}

void queue_message(viewer& receiving, const shared_message& message, bool is_state)
{
    if (message == nullptr)
        return;
    receiving.queue[(receiving.first_queued + receiving.queued) % MOST_QUEUED_MESSAGES] = message;
    receiving.newest_is_state = is_state;
    ++receiving.queued;
}

// The messages waiting (not the one in flight) give way to the latest state,
// word and context, which is all a page shows.
void catch_up(viewer& behind)
{
    for (std::size_t index = behind.writing; index < behind.queued; ++index)
        behind.queue[(behind.first_queued + index) % MOST_QUEUED_MESSAGES].reset();
    behind.queued = behind.writing;
    const web_audience& audience = behind.audience;
    for (std::size_t kept = 0; kept < KEPT_MESSAGES; ++kept)
        queue_message(behind, audience.latest[kept], kept == KEPT_STATE);
}

// Only the latest state matters: one that follows a state still waiting
// (not in flight) takes its place, so that a burst of states (a thousand
// viewers joining) neither fills a viewer's queue nor costs it a write each.
void queue_to_viewer(viewer& receiving, const shared_message& message, bool is_state)
{
    const std::size_t queued = receiving.queued;
    if (is_state && receiving.newest_is_state && queued > receiving.writing) {
        receiving.queue[(receiving.first_queued + queued - 1) % MOST_QUEUED_MESSAGES] = message;
        return;
    }
    if (queued == MOST_QUEUED_MESSAGES) {
        if (clock_type::now() - receiving.write_started > STALL_TIME)
            drop_viewer(receiving);
        else
            catch_up(receiving);
        return;
    }
    queue_message(receiving, message, is_state);
}

void start_writing(const std::shared_ptr<viewer>& receiving)
{
    if (!receiving->dropped && receiving->writing == 0 && receiving->queued > 0)
        write_next(receiving);
}

// Queued without a write, the message goes out with the next one queued.
enum class write_when { now, with_next };

// A viewer with no write in flight, whose socket has sent all before, is
// sent what waits for it (a state held for the word) and the message, a
// frame each, made once, by the system call itself: no write of the
// stream's, nor its completion, for nearly every viewer of a word. A
// socket that takes a part is broken and the viewer dropped; one that takes
// none leaves the message to the queue.
enum class sent_at_once { whole, none, broken };

void add_frame(send_piece* pieces, std::size_t& count, std::size_t& bytes, const message_text& message)
{
    pieces[count++] = {message.head, message.head_size};
    pieces[count++] = {reinterpret_cast<const unsigned char*>(message.text.data()), message.text.size()};
    bytes += message.head_size + message.text.size();
}

void empty_queue(viewer& emptied)
{
    for (std::size_t index = 0; index < emptied.queued; ++index)
        emptied.queue[(emptied.first_queued + index) % MOST_QUEUED_MESSAGES].reset();
    emptied.first_queued = (emptied.first_queued + emptied.queued) % MOST_QUEUED_MESSAGES;
    emptied.queued = 0;
}

sent_at_once send_at_once(viewer& receiving, const message_text& message)
{
    static_assert(2 * (MOST_QUEUED_MESSAGES + 1) <= MOST_SEND_PIECES,
                  "a frame for each queued message and one more");
    if (receiving.writing > 0 || !receiving.socket.is_open())
        return sent_at_once::none;
    send_piece pieces[MOST_SEND_PIECES];
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < receiving.queued; ++index)
        add_frame(pieces, count, bytes, *receiving.queue[(receiving.first_queued + index) % MOST_QUEUED_MESSAGES]);
    add_frame(pieces, count, bytes, message);
    const long sent = send_whole_when_drained(receiving.socket.next_layer().native_handle(), pieces, count);
    if (sent == 0)
        return sent_at_once::none;
    if (sent < 0 || static_cast<std::size_t>(sent) != bytes)
        return sent_at_once::broken;
    empty_queue(receiving);
    return sent_at_once::whole;
}

void send_to_viewer(const std::shared_ptr<viewer>& receiving, const shared_message& message, bool is_state,
                    write_when when = write_when::now)
{
    if (receiving->dropped || message == nullptr)
        return;
    const sent_at_once sent = when == write_when::now ? send_at_once(*receiving, *message) : sent_at_once::none;
    if (sent == sent_at_once::broken)
        drop_viewer(*receiving);
    if (sent != sent_at_once::none)
        return;
    queue_to_viewer(*receiving, message, is_state);
    if (when == write_when::now)
        start_writing(receiving);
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

// A page's message is read as its parts come, not by a read of whole
// messages, which would keep one more operation in flight for every viewer.
// `incoming` has room for the longest the stream takes and a byte more, so
// that a read never asks for nothing, which would end at once.
void read_next(const std::shared_ptr<viewer>& reading)
{
    auto& incoming = reading->incoming;
    const auto room = incoming.prepare(incoming.max_size() - incoming.size());
    reading->socket.async_read_some(room, [reading](error_code error, std::size_t size) {
        if (error || reading->dropped) {
            drop_viewer(*reading);
            return;
        }
        reading->incoming.commit(size);
        if (reading->socket.is_message_done())
            take_page_message(*reading);
        read_next(reading);
    });
}

// The state first, then the word on show and the words before it, in one write.
void send_kept_messages(const std::shared_ptr<viewer>& joining)
{
    const web_audience& audience = joining->audience;
    for (std::size_t kept = 0; kept < KEPT_MESSAGES; ++kept)
        send_to_viewer(joining, audience.latest[kept], kept == KEPT_STATE, write_when::with_next);
    start_writing(joining);
}

void welcome_viewer(const std::shared_ptr<viewer>& joining)
{
    web_audience& audience = joining->audience;
    read_next(joining);
    if (audience.latest[KEPT_STATE] == nullptr) {
        audience.awaiting_state.push_back(joining);
        return;
    }
    join_audience(joining);
    send_kept_messages(joining);
}

// With the first state kept, those who came before it join (but those
// gone meanwhile).
void welcome_awaiting_state(web_audience& audience)
{
    for (const std::shared_ptr<viewer>& joining : audience.awaiting_state) {
        if (joining->dropped)
            continue;
        join_audience(joining);
        send_kept_messages(joining);
    }
    audience.awaiting_state.clear();
}

// The codes a peer may send in its close (RFC 6455, 7.4): those defined
// for the protocol that an endpoint may send, and those of applications
// (3000 to 4999). The others the parser refuses already, but for 5000 and
// above.
bool may_be_sent(std::uint16_t code)
{
    return code == websocket::close_code::none || (code >= 1000 && code <= 1003) ||
           (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// A close whose code may not be sent fails the connection: it is answered
// with a close of its own (1002, a protocol error), not echoed.
void refuse_bad_close_codes(viewer_stream& socket)
{
    socket.control_callback([&socket](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close && !may_be_sent(socket.reason().code))
            socket.async_close(websocket::close_code::protocol_error, [](error_code) {});
    });
}

void set_viewer_limits(viewer_stream& socket)
{
    error_code ignored;
    socket.next_layer().set_option(asio::socket_base::send_buffer_size(SEND_BUFFER_BYTES), ignored);
    // Each message goes out at once: held for the ACK of the one before
    // (Nagle), a word waited for the viewer's delayed ACK, up to 40 ms, as
    // long as the words themselves are apart at the fastest pace.
    socket.next_layer().set_option(tcp::no_delay(true), ignored);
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
    refuse_bad_close_codes(socket);
}

// The head of a final, unmasked text frame of the message's size.
void write_frame_head(message_text& message)
{
    constexpr unsigned char FINAL_TEXT = 0x81;
    constexpr std::size_t SHORT_MOST = 125;
    constexpr unsigned char TWO_BYTE_SIZE = 126;
    constexpr unsigned char EIGHT_BYTE_SIZE = 127;
    const std::uint64_t size = message.text.size();
    std::size_t size_bytes = 0;
    message.head[0] = FINAL_TEXT;
    if (size > SHORT_MOST)
        size_bytes = size <= 0xFFFF ? 2 : 8;
    message.head[1] = size_bytes == 0   ? static_cast<unsigned char>(size)
                      : size_bytes == 2 ? TWO_BYTE_SIZE
                                        : EIGHT_BYTE_SIZE;
    for (std::size_t index = 0; index < size_bytes; ++index)
        message.head[2 + index] = static_cast<unsigned char>(size >> (8 * (size_bytes - 1 - index)));
    message.head_size = 2 + size_bytes;
}

// A viewer dropped here is replaced in its slot by the last, already served.
void send_to_all(web_audience& audience, const shared_message& message, bool is_state,
                 write_when when = write_when::now)
{
    for (std::size_t index = audience.viewers.size(); index > 0; --index) {
        std::shared_ptr<viewer> receiving = audience.viewers[index - 1];
        send_to_viewer(receiving, message, is_state, when);
    }
}

void send_held_state(web_audience& audience, write_when when)
{
    shared_message held = std::move(audience.held_state);
    audience.held_state = nullptr;
    if (held != nullptr)
        send_to_all(audience, held, true, when);
}

void hold_states_a_while(web_audience& audience)
{
    audience.holding_states = true;
    audience.state_timer->expires_after(STATE_INTERVAL);
    audience.state_timer->async_wait([&audience](error_code error) {
        if (error)
            return;
        audience.holding_states = audience.held_state != nullptr;
        if (audience.holding_states) {
            send_held_state(audience, write_when::now);
            hold_states_a_while(audience);
        }
    });
}

// A state waits a while for the next word, which takes it along in its
// own write: sent at once, its writes to every viewer came between two
// words and the word after waited for them all.
void hold_state(web_audience& audience, const shared_message& message)
{
    audience.held_state = message;
    if (!audience.holding_states)
        hold_states_a_while(audience);
}

void hold_counts(web_audience& audience, const shared_message& message)
{
    const bool waiting = audience.held_counts != nullptr;
    audience.held_counts = message;
    if (waiting)
        return;
    audience.counts_timer->expires_after(COUNTS_WAIT);
    // A wait that ended just as the timer was set again finds it set for
    // later, and leaves the counts held to that wait.
    audience.counts_timer->async_wait([&audience](error_code error) {
        if (error || audience.held_counts == nullptr || audience.counts_timer->expiry() > clock_type::now())
            return;
        shared_message held = std::move(audience.held_counts);
        audience.held_counts = nullptr;
        broadcast(audience, message_kind::state, held);
    });
}

// How a message goes to the viewers of a web thread.
enum class pace {
    at_once,        // queued to every viewer now, behind a state held (in the same write)
    gathered,       // held STATE_INTERVAL for the next word: of a burst only the latest goes
    with_next_word, // held COUNTS_WAIT for a word, which carries newer counts; a state if none comes
    kept_only,      // its counts went out in the word before it: for latecomers alone
};

struct message_pacing {
    message_kind kind;
    kept_message kept;     // the place among the latest it takes, for the viewers who join later
    bool empties_kept;     // it leaves that place empty: no word on show, no words before
    pace sent;             // how it goes to the viewers there now
    bool ends_held_counts; // it carries newer counts than those held (a word, a state)
};

// Each kind of message, in the order of message_kind.
constexpr message_pacing PACING[] = {
    {message_kind::word, kept_message::word, false, pace::at_once, true},
    {message_kind::no_word, kept_message::word, true, pace::at_once, true},
    {message_kind::state, kept_message::state, false, pace::gathered, true},
    {message_kind::counts, kept_message::state, false, pace::with_next_word, false},
    {message_kind::counts_sent, kept_message::state, false, pace::kept_only, false},
    {message_kind::context, kept_message::context, false, pace::at_once, false},
    {message_kind::context_ended, kept_message::context, true, pace::at_once, false},
};

constexpr bool in_kind_order()
{
    for (std::size_t index = 0; index < std::size(PACING); ++index)
        if (static_cast<std::size_t>(PACING[index].kind) != index)
            return false;
    return true;
}
static_assert(in_kind_order(), "PACING holds its rows in the order of message_kind");
static_assert(std::size(PACING) == static_cast<std::size_t>(message_kind::context_ended) + 1,
              "PACING holds a row for each message kind");

} // namespace

void broadcast(web_audience& audience, message_kind kind, const shared_message& message)
{
    const message_pacing& pacing = PACING[static_cast<std::size_t>(kind)];
    if (pacing.ends_held_counts)
        audience.held_counts = nullptr;
    // What follows a state keeps its place after it, in the same write.
    if (pacing.sent == pace::at_once)
        send_held_state(audience, write_when::with_next);
    audience.latest[static_cast<std::size_t>(pacing.kept)] = pacing.empties_kept ? nullptr : message;
    if (pacing.kept == kept_message::state && !audience.awaiting_state.empty())
        welcome_awaiting_state(audience);
    switch (pacing.sent) {
    case pace::at_once:
        send_to_all(audience, message, false);
        break;
    case pace::gathered:
        hold_state(audience, message);
        break;
    case pace::with_next_word:
        hold_counts(audience, message);
        break;
    case pace::kept_only:
        break;
    }
}

shared_message make_message(std::string&& text)
{
    auto made = std::make_unique<message_text>();
    made->text = std::move(text);
    write_frame_head(*made);
    return shared_message {made.release()};
}

void intrusive_ptr_add_ref(const message_text* message)
{
    message->holders.fetch_add(1, std::memory_order_relaxed);
}

// Whichever web thread lets go of it last deletes it, after every other
// thread's reads of it.
void intrusive_ptr_release(const message_text* message)
{
    if (message->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete message;
}

void end_audience(web_audience& audience)
{
    audience.closing = true;
    audience.viewers.clear();
    audience.awaiting_state.clear();
}

bool reserve_session(viewer_counts& counts)
{
    if (counts.sessions.fetch_add(1) < counts.most_sessions)
        return true;
    give_back_session(counts);
    return false;
}

void give_back_session(viewer_counts& counts)
{
    counts.sessions.fetch_sub(1);
}

void start_viewer(web_audience& audience, web_tcp_socket&& socket, http::request<http::empty_body>&& upgrade)
{
    auto joining = std::make_shared<viewer>(std::move(socket), audience);
    set_viewer_limits(joining->socket);
    joining->socket.async_accept(upgrade, [joining](error_code error) {
        if (error)
            return;
        welcome_viewer(joining);
    });
}
