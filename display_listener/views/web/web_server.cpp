#include "views/web/web_server.h"

#include "platform/listener_platform.h"
#include "report.h"
#include "views/web/web_access.h"
#include "views/web/web_files.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace {

constexpr std::chrono::seconds HANDSHAKE_TIME {5};
// After a failed accept (no descriptor left, say), a pause before the next.
constexpr std::chrono::milliseconds ACCEPT_RETRY_TIME {100};
constexpr char TEXT_TYPE[] = "text/plain; charset=utf-8";

struct web_listener {
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    web_site& site;

    web_listener(asio::io_context& io, web_site& served) : acceptor(io), retry(io), site(served) {}
};

// One HTTP connection, from its first request until it closes or becomes a
// viewer.
struct visit {
    beast::tcp_stream stream;
    web_site& site;
    web_audience& audience; // of the thread serving it
    beast::flat_buffer buffer {MOST_REQUEST_BYTES};
    std::optional<http::request_parser<http::empty_body>> parser;
    http::response<http::span_body<const char>> response;

    visit(tcp::socket&& socket, web_site& served, web_audience& serving)
        : stream(std::move(socket)), site(served), audience(serving)
    {
        ++site.visits;
    }
    ~visit()
    {
        --site.visits;
    }
    visit(const visit&) = delete;
    visit& operator=(const visit&) = delete;
};

struct answer {
    http::status status;
    const char* content_type;
    std::string_view body;
};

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

answer error_answer(http::status status)
{
    switch (status) {
    case http::status::forbidden:
        return {status, TEXT_TYPE, "403 Forbidden\n"};
    case http::status::not_found:
        return {status, TEXT_TYPE, "404 Not Found\n"};
    case http::status::method_not_allowed:
        return {status, TEXT_TYPE, "405 Method Not Allowed\n"};
    case http::status::payload_too_large:
        return {status, TEXT_TYPE, "413 Payload Too Large\n"};
    case http::status::request_header_fields_too_large:
        return {status, TEXT_TYPE, "431 Request Header Fields Too Large\n"};
    case http::status::service_unavailable:
        return {status, TEXT_TYPE, "503 Service Unavailable: too many viewers\n"};
    default:
        return {http::status::bad_request, TEXT_TYPE, "400 Bad Request\n"};
    }
}

answer file_answer(const web_site& site, std::string_view path)
{
    if (path == "/")
        return {http::status::ok, content_type_of(".html"), site.page};
    for (const web_file& file : WEB_FILES) {
        if (path == file.path && path != "/index.html")
            return {http::status::ok, content_type_of(path), {file.bytes, file.size}};
    }
    return error_answer(http::status::not_found);
}

void read_request(const std::shared_ptr<visit>& visiting);

void close_visit(visit& visiting)
{
    error_code ignored;
    visiting.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    visiting.stream.close();
}

void send_answer(const std::shared_ptr<visit>& visiting, const answer& given, bool keep_alive)
{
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

// What a request is answered with, or nullopt when it becomes a viewer.
std::optional<answer> answer_request(const std::shared_ptr<visit>& visiting)
{
    const http::request<http::empty_body>& request = visiting->parser->get();
    std::string_view target = request.target();
    if (!carries_token(target, visiting->site.token))
        return error_answer(http::status::forbidden);
    if (visiting->site.token.empty() && !names_this_machine(request[http::field::host]))
        return error_answer(http::status::forbidden);
    if (request.method() != http::verb::get)
        return error_answer(http::status::method_not_allowed);
    std::string_view path = path_of(target);
    if (path != "/live")
        return file_answer(visiting->site, path);
    if (!websocket::is_upgrade(request))
        return error_answer(http::status::bad_request);
    if (!origin_is_own(request))
        return error_answer(http::status::forbidden);
    if (!reserve_session(visiting->site.counts))
        return error_answer(http::status::service_unavailable);
    start_viewer(visiting->audience, std::move(visiting->stream), visiting->parser->release());
    return std::nullopt;
}

http::status status_of_failed_read(const error_code& error)
{
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return http::status::request_header_fields_too_large;
    if (error == http::error::body_limit || error == http::error::unexpected_body)
        return http::status::payload_too_large;
    return http::status::bad_request;
}

// A request the parser refused, which is answered; a connection closed or
// timed out is not.
bool is_refused_request(const error_code& error)
{
    static const boost::system::error_category& parser_errors =
        http::make_error_code(http::error::bad_target).category();
    return error.category() == parser_errors && error != http::error::end_of_stream &&
           error != http::error::partial_message;
}

// The address arrives in network byte order, its bytes in the order they are sent.
asio::ip::address_v4 address_of(std::uint32_t address)
{
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &address, bytes.size());
    return asio::ip::address_v4 {bytes};
}

void on_request(const std::shared_ptr<visit>& visiting, const error_code& error)
{
    if (error) {
        if (is_refused_request(error))
            send_answer(visiting, error_answer(status_of_failed_read(error)), false);
        else
            close_visit(*visiting);
        return;
    }
    bool keep_alive = visiting->parser->get().keep_alive();
    std::optional<answer> given = answer_request(visiting);
    if (given)
        send_answer(visiting, *given, keep_alive && given->status == http::status::ok);
}

void read_request(const std::shared_ptr<visit>& visiting)
{
    visiting->parser.emplace();
    visiting->parser->header_limit(MOST_REQUEST_BYTES);
    visiting->parser->body_limit(0);
    visiting->stream.expires_after(HANDSHAKE_TIME);
    http::async_read(visiting->stream, visiting->buffer, *visiting->parser,
                     [visiting](error_code error, std::size_t) { on_request(visiting, error); });
}

// The visit is served on its audience's thread, where its socket is.
void start_visit(tcp::socket&& socket, web_site& site, web_audience& serving)
{
    asio::post(*serving.io, [socket = std::move(socket), &site, &serving]() mutable {
        read_request(std::make_shared<visit>(std::move(socket), site, serving));
    });
}

// Each connection is accepted onto the next thread in turn: one acceptor
// keeps the admission in one place and spreads the viewers evenly.
void accept_next(const std::shared_ptr<web_listener>& listening)
{
    const web_site& site = listening->site;
    web_audience& serving = *site.audiences[site.next_audience];
    listening->acceptor.async_accept(*serving.io, [listening, &serving](error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted)
            return;
        if (error) {
            listening->retry.expires_after(ACCEPT_RETRY_TIME);
            listening->retry.async_wait([listening](error_code) { accept_next(listening); });
            return;
        }
        web_site& served = listening->site;
        served.next_audience = (served.next_audience + 1) % served.audience_count;
        if (served.visits.load() < MOST_VISITS)
            start_visit(std::move(socket), served, serving);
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
