#include "views/web/web_server.h"

#include "platform/listener_platform.h"
#include "report.h"
#include "views/web/web_access.h"
#include "views/web/web_files.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

namespace {

// After a failed accept (no descriptor left, say), a pause before the next.
constexpr std::chrono::milliseconds ACCEPT_RETRY_TIME {100};
// A body is refused as its first byte comes; it is read in steps this large.
constexpr std::size_t BODY_READ_BYTES = 512;

struct web_listener {
    asio::basic_socket_acceptor<tcp, web_executor> acceptor;
    asio::steady_timer retry;
    web_site& site;

    web_listener(asio::io_context& io, web_site& served) : acceptor(io), retry(io), site(served) {}
};

struct answer {
    http::status status;
    const char* content_type;
    std::string_view body;
};

// Why a request is refused, each with what its page tells the person.
enum class refusal {
    bad_request,
    no_token,
    foreign_host,
    foreign_origin,
    not_found,
    not_get,
    body_sent,
    head_too_large,
    full,
};

struct refusal_text {
    http::status status;
    const char* title;
    const char* advice;
};

constexpr refusal_text REFUSAL_TEXTS[] = {
    {http::status::bad_request, "This is not a request the display understands",
     "Open the address display_listener printed, in a web browser."},
    {http::status::forbidden, "This display needs its token",
     "The address you opened has no token, or not this display's. Open the address display_listener printed "
     "when it started (it ends in <code>?token=</code> and the token), or scan its QR code. A listener started "
     "again makes a new token, unless its token is fixed with <code>--token-file</code>."},
    {http::status::forbidden, "Open this display by this machine's own name",
     "The display answers on this machine only, and only to its own names: open "
     "<code>http://127.0.0.1:PORT/</code> or <code>http://localhost:PORT/</code>, with the port display_listener "
     "printed."},
    {http::status::forbidden, "Only the display's own page may watch",
     "Open the display's page itself, at the address display_listener printed."},
    {http::status::not_found, "There is nothing here", "The display's page is at <code>/</code> of its address."},
    {http::status::method_not_allowed, "The display only shows its page",
     "Open the address display_listener printed, in a web browser."},
    {http::status::payload_too_large, "The display takes no uploads",
     "Open the address display_listener printed, in a web browser."},
    {http::status::request_header_fields_too_large, "The request was too large",
     "The display takes at most 8 KiB of request line and headers. Open the address display_listener printed, "
     "in a web browser, with no more cookies or headers than it needs."},
    {http::status::service_unavailable, "The display is full",
     "It has as many viewers as it can take. Try again in a minute, or ask whoever runs it."},
};

// A small page that says what went wrong and what to do, readable on a
// phone; it echoes nothing of the request, the token least of all.
answer refuse(visit& visiting, refusal reason)
{
    const refusal_text& text = REFUSAL_TEXTS[static_cast<std::size_t>(reason)];
    std::string& page = visiting.refusal;
    page = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
           "content=\"width=device-width, initial-scale=1\"><meta name=\"color-scheme\" content=\"light dark\">"
           "<title>";
    page += text.title;
    page += "</title><style>";
    page += REFUSAL_STYLE;
    page += "</style></head><body><main><h1>";
    page += text.title;
    page += "</h1><p>";
    page += text.advice;
    page += "</p><p class=\"status\">";
    page += std::to_string(static_cast<unsigned>(text.status));
    page += ' ';
    page += http::obsolete_reason(text.status);
    page += "</p></main></body></html>\n";
    return {text.status, "text/html; charset=utf-8", page};
}

std::string_view path_of(std::string_view target)
{
    return target.substr(0, target.find('?'));
}

const char* content_type_of(std::string_view path)
{
    if (path.ends_with(".js"))
        return "text/javascript; charset=utf-8";
    if (path.ends_with(".css"))
        return "text/css; charset=utf-8";
    if (path.ends_with(".svg"))
        return "image/svg+xml";
    return "text/html; charset=utf-8";
}

answer file_answer(visit& visiting, std::string_view path)
{
    if (path == "/")
        return {http::status::ok, content_type_of(".html"), visiting.site.page};
    for (const web_file& file : WEB_FILES) {
        if (path == file.path && path != "/index.html")
            return {http::status::ok, content_type_of(path), {file.bytes, file.size}};
    }
    return refuse(visiting, refusal::not_found);
}

void read_request(const std::shared_ptr<visit>& visiting);

// What has come of a request not read is dropped first, so that the close
// is an orderly one and the answer before it arrives whole.
void close_visit(visit& visiting)
{
    error_code ignored;
    web_tcp_socket& socket = visiting.stream.socket();
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char unread[1024];
    for (int round = 0; round < 16 && socket.available(ignored) > 0; ++round)
        socket.read_some(asio::buffer(unread), ignored);
    visiting.stream.close();
}

void send_answer(const std::shared_ptr<visit>& visiting, const answer& given, bool keep_alive)
{
    answer_in_place(visiting->site.places, visiting->place);
    http::response<http::span_body<const char>>& response = visiting->response;
    response = {};
    response.result(given.status);
    response.version(11);
    response.set(http::field::content_type, given.content_type);
    if (given.status == http::status::method_not_allowed)
        response.set(http::field::allow, "GET");
    add_security_headers(response);
    response.body() = {given.body.data(), given.body.size()};
    response.keep_alive(keep_alive);
    response.prepare_payload();
    visiting->stream.expires_after(HANDSHAKE_TIME);
    http::async_write(visiting->stream, response, [visiting, keep_alive](error_code error, std::size_t) {
        if (error || !keep_alive) {
            close_visit(*visiting);
            return;
        }
        read_request(visiting);
    });
}

// Moves the viewer's socket to the event loop of `next` and makes it a
// viewer there; false, the socket as it was, where the system cannot move
// a socket (Windows before 8.1).
bool start_on_thread(web_site& site, web_audience& next, web_tcp_socket& socket,
                     http::request<http::empty_body>& upgrade)
{
    error_code error;
    const web_tcp_socket::native_handle_type handle = socket.release(error);
    if (error)
        return false;
    web_tcp_socket moved(*next.io);
    moved.assign(tcp::v4(), handle, error);
    if (error) {
        close_socket(static_cast<socket_handle>(handle));
        give_back_session(site.counts);
        return true;
    }
    asio::post(*next.io, [&next, moved = std::move(moved), upgrade = std::move(upgrade)]() mutable {
        start_viewer(next, std::move(moved), std::move(upgrade));
    });
    return true;
}

// The viewer goes to the next web thread in turn, or stays on the
// admission's own where its socket cannot move.
void hand_over(web_site& site, web_tcp_stream&& stream, http::request<http::empty_body>&& upgrade)
{
    web_audience& admission = *site.audiences[0];
    web_audience& next = *site.audiences[site.next_audience];
    site.next_audience = (site.next_audience + 1) % site.audience_count;
    stream.expires_never();
    web_tcp_socket socket = stream.release_socket();
    if (&next != &admission && start_on_thread(site, next, socket, upgrade))
        return;
    start_viewer(admission, std::move(socket), std::move(upgrade));
}

// What a request is answered with, or nullopt when it becomes a viewer.
std::optional<answer> answer_request(const std::shared_ptr<visit>& visiting)
{
    visit& asking = *visiting;
    const http::request<http::empty_body>& request = asking.parser->get();
    if (is_malformed(request))
        return refuse(asking, refusal::bad_request);
    if (asking.site.token.empty() && !names_this_machine(request[http::field::host]))
        return refuse(asking, refusal::foreign_host);
    if (request.method() != http::verb::get)
        return refuse(asking, refusal::not_get);
    std::string_view path = path_of(request.target());
    if (path != "/live")
        return file_answer(asking, path);
    if (!is_websocket_handshake(request))
        return refuse(asking, refusal::bad_request);
    if (!origin_is_own(request))
        return refuse(asking, refusal::foreign_origin);
    if (!reserve_session(asking.site.counts))
        return refuse(asking, refusal::full);
    hand_over(asking.site, std::move(asking.stream), asking.parser->release());
    return std::nullopt;
}

refusal refusal_of_failed_parse(const error_code& error)
{
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return refusal::head_too_large;
    if (error == http::error::body_limit || error == http::error::unexpected_body)
        return refusal::body_sent;
    return refusal::bad_request;
}

// The address arrives in network byte order, its bytes in the order they are sent.
asio::ip::address_v4 address_of(std::uint32_t address)
{
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address, bytes.size());
    return asio::ip::address_v4 {bytes};
}

std::uint32_t address_of(const asio::ip::address_v4& address)
{
    std::uint32_t in_network_order = 0;
    const asio::ip::address_v4::bytes_type bytes = address.to_bytes();
    std::memcpy(&in_network_order, bytes.data(), bytes.size());
    return in_network_order;
}

void on_request(const std::shared_ptr<visit>& visiting)
{
    answer_in_place(visiting->site.places, visiting->place);
    bool keep_alive = visiting->parser->get().keep_alive() && !visiting->from_this_machine;
    std::optional<answer> given = answer_request(visiting);
    if (given)
        send_answer(visiting, *given, keep_alive && given->status == http::status::ok);
}

bool is_token_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || std::strchr("!#$%&'*+-.^_`|~", character) != nullptr;
}

enum class line_verdict { incomplete, admitted, refused, bad };

// The token is looked at as soon as the request line is whole, before its
// headers come: a peer without it is refused at once, holding its place no
// longer. Bytes that cannot begin a method (a TLS hello) are bad at once.
line_verdict judge_request_line(std::string_view head, std::string_view token)
{
    const std::size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    const std::size_t method_end = line.find(' ');
    const std::string_view method = line.substr(0, method_end);
    for (char character : method) {
        if (!is_token_character(character))
            return line_verdict::bad;
    }
    if (line_end == std::string_view::npos)
        return line_verdict::incomplete;
    if (method_end == std::string_view::npos)
        return line_verdict::bad;
    std::string_view target = line.substr(method_end + 1);
    target = target.substr(0, target.find(' '));
    return carries_token(target, token) ? line_verdict::admitted : line_verdict::refused;
}

void refuse_at_once(const std::shared_ptr<visit>& visiting, refusal reason)
{
    send_answer(visiting, refuse(*visiting, reason), false);
}

void read_more(const std::shared_ptr<visit>& visiting);

// Takes what has come of the request: its line is judged once whole, its
// head given to the parser, and a request whole is answered. The head's
// limit is counted here, over its line and headers together.
void take_what_came(const std::shared_ptr<visit>& visiting)
{
    visit& reading = *visiting;
    const auto data = reading.buffer.cdata();
    const std::string_view came {static_cast<const char*>(data.data()), data.size()};
    if (!reading.line_checked) {
        const line_verdict verdict = judge_request_line(came.substr(0, MOST_REQUEST_BYTES), reading.site.token);
        if (verdict == line_verdict::bad || verdict == line_verdict::refused) {
            refuse_at_once(visiting, verdict == line_verdict::bad ? refusal::bad_request : refusal::no_token);
            return;
        }
        reading.line_checked = verdict == line_verdict::admitted;
    }
    error_code error;
    if (reading.line_checked) {
        while (!error && !reading.parser->is_done() && reading.buffer.size() > 0) {
            const std::size_t taken = reading.parser->put(reading.buffer.data(), error);
            reading.buffer.consume(taken);
            reading.head_taken += reading.parser->is_header_done() ? 0 : taken;
            if (taken == 0)
                break;
        }
    }
    if (error && error != http::error::need_more) {
        refuse_at_once(visiting, refusal_of_failed_parse(error));
        return;
    }
    if (reading.parser->is_done()) {
        on_request(visiting);
        return;
    }
    if (!reading.parser->is_header_done() && reading.head_taken + reading.buffer.size() >= MOST_REQUEST_BYTES) {
        refuse_at_once(visiting, refusal::head_too_large);
        return;
    }
    read_more(visiting);
}

// Closed, reset or timed out before its request was whole: nothing to answer.
void read_more(const std::shared_ptr<visit>& visiting)
{
    visit& reading = *visiting;
    const std::size_t head_room = MOST_REQUEST_BYTES - reading.head_taken - reading.buffer.size();
    const std::size_t room = std::min(reading.parser->is_header_done() ? BODY_READ_BYTES : head_room,
                                      reading.buffer.max_size() - reading.buffer.size());
    if (room == 0) {
        refuse_at_once(visiting, refusal::head_too_large);
        return;
    }
    reading.stream.async_read_some(reading.buffer.prepare(room), [visiting](error_code error, std::size_t size) {
        visiting->buffer.commit(size);
        if (size > 0)
            note_spoken(visiting->site.places, visiting->place);
        if (error) {
            close_visit(*visiting);
            return;
        }
        take_what_came(visiting);
    });
}

void read_request(const std::shared_ptr<visit>& visiting)
{
    visiting->parser.emplace();
    visiting->parser->header_limit(MOST_REQUEST_BYTES);
    visiting->parser->body_limit(0);
    visiting->head_taken = 0;
    visiting->line_checked = false;
    wait_in_place(visiting->site.places, visiting->place);
    if (visiting->buffer.size() > 0)
        note_spoken(visiting->site.places, visiting->place);
    visiting->stream.expires_after(HANDSHAKE_TIME);
    take_what_came(visiting);
}

bool has_spoken(visit& holder)
{
    error_code error;
    return holder.stream.socket().available(error) > 0 && !error;
}

// A connection whose place has gone to a newer one; its handlers, woken by
// the close, let go of it.
void turn_out(visit& turned_out)
{
    turned_out.place = NO_PLACE;
    close_visit(turned_out);
}

void welcome(web_site& site, web_tcp_socket&& socket)
{
    error_code error;
    const tcp::endpoint peer = socket.remote_endpoint(error);
    if (error || !peer.address().is_v4())
        return;
    const std::uint32_t peer_address = address_of(peer.address().to_v4());
    auto visiting = std::make_shared<visit>(std::move(socket), site, is_loopback(peer_address));
    const place_taken taken = take_place(site.places, peer_address, visiting.get(), has_spoken);
    if (taken.place == NO_PLACE)
        return;
    visiting->place = taken.place;
    if (taken.turned_out != nullptr)
        turn_out(*taken.turned_out);
    read_request(visiting);
}

void accept_next(const std::shared_ptr<web_listener>& listening)
{
    listening->acceptor.async_accept([listening](error_code error, web_tcp_socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (error) {
            listening->retry.expires_after(ACCEPT_RETRY_TIME);
            listening->retry.async_wait([listening](error_code) { accept_next(listening); });
            return;
        }
        welcome(listening->site, std::move(socket));
        accept_next(listening);
    });
}

} // namespace

bool start_web_server(web_site& site, std::uint32_t address, std::uint16_t port)
{
    auto listening = std::make_shared<web_listener>(*site.audiences[0]->io, site);
    const tcp::endpoint endpoint {address_of(address), port};
    error_code error;
    listening->acceptor.open(endpoint.protocol(), error);
    if (!error)
        listening->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error)
        listening->acceptor.bind(endpoint, error);
    if (!error)
        listening->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        report("display_listener: --web: cannot listen on %s:%u: %s", endpoint.address().to_string().c_str(),
               static_cast<unsigned>(port), error.message().c_str());
        return false;
    }
    accept_next(listening);
    return true;
}
