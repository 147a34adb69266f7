/*
 * Reads HTTP requests from one connection, judges them and answers with a page, a file or a
 * refusal, or gives the connection up to become a WebSocket viewer. read_request resets the
 * visit's state for a request, then take_what_came and read_more alternate until the request is
 * whole or refused. on_request then has answer_request choose the reply, and send_answer writes it
 * and either starts on the next request or closes. All state between these steps lives in the
 * visit, which the pending handlers keep alive through a shared_ptr.
 */
#include "views/web/web_session.h"

#include "loop.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "views/web/web_acceptor.h"
#include "views/web/web_access.h"
#include "views/web/web_files.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

// A body is refused as its first byte comes; it is read in steps this large.
constexpr std::size_t BODY_READ_BYTES = 512;

// Owns nothing: the body is a view of the site's page, a built-in file or the visit's refusal
// string, and must stay valid until the write is over.
struct answer {
    http::status status;
    const char* content_type;
    std::string_view body;
};

// Why a request is refused, each with what its page tells the person.
enum class refusal {
    // The order of these values is the order of the rows in REFUSAL_TEXTS, which refuse indexes by
    // them; a value added or moved here needs its row moved alike.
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

// One row for each refusal, in the enum's order: not_found has the value 4 and so takes the fifth
// row, the 404.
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
    // The page is built in the visit and not in a local string, because the answer only points at
    // it and the write ends after this function has returned.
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
    // Goes in unescaped, as the texts carry their own <code> tags; only fixed text may be put
    // here.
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
    // Without a '?' find gives npos and the whole target is kept; "/live?token=x" becomes "/live".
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
    // The fallback for any other ending, and what file_answer gets when it asks with ".html".
    return "text/html; charset=utf-8";
}

answer file_answer(visit& visiting, std::string_view path)
{
    // The site's own copy of the page has the token in its links. The plain "/index.html" is
    // passed over below and answered 404, so that the page is served in this form alone.
    if (path == "/")
        return {http::status::ok, content_type_of(".html"), visiting.site.page};
    for (const web_file& file : WEB_FILES) {
        if (path == file.path && path != "/index.html")
            return {http::status::ok, content_type_of(path), {file.bytes, file.size}};
    }
    return refuse(visiting, refusal::not_found);
}

void send_answer(const std::shared_ptr<visit>& visiting, const answer& given, bool keep_alive)
{
    // on_request has done this already, but a refusal through refuse_at_once arrives here without
    // passing it.
    answer_in_place(visiting->site.places, visiting->place);
    http::response<http::span_body<const char>>& response = visiting->response;
    // The response object is reused on a kept connection, so it is emptied first; otherwise header
    // fields of the last answer would remain.
    response = {};
    response.result(given.status);
    response.version(11);
    response.set(http::field::content_type, given.content_type);
    if (given.status == http::status::method_not_allowed)
        response.set(http::field::allow, "GET");
    add_security_headers(response);
    // The span copies no bytes. The response and the refusal page both live in the visit, which
    // the handler below holds until the write is done.
    response.body() = {given.body.data(), given.body.size()};
    response.keep_alive(keep_alive);
    // Sets Content-Length from the body, so it must come after the body is in place; a kept
    // connection needs it to tell where the answer ends.
    response.prepare_payload();
    visiting->stream.expires_after(HANDSHAKE_TIME);
    // The next request is read only after this write has ended, because its answer will overwrite
    // the same response.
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
    // The checks run from the general to the particular, and the session is reserved last, so that
    // no refusal has a reservation to give back.
    visit& asking = *visiting;
    const http::request<http::empty_body>& request = asking.parser->get();
    if (is_malformed(request))
        return refuse(asking, refusal::bad_request);
    // Only a site without a token looks at the Host; one with a token has had it checked in
    // judge_request_line before the parser saw the request.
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
    if (!reserve_session(asking.site.counts)) {
        // Static, so that one limit covers the refusals of all connections rather than starting
        // afresh with each.
        static report_limit full;
        report_from_web_thread(
            full,
            "display_listener: --web: a viewer refused (503): all %llu viewers' places are taken (--web-viewers)",
            static_cast<unsigned long long>(asking.site.counts.most_sessions));
        return refuse(asking, refusal::full);
    }
    // From here the visit has neither its stream nor its request: the caller must not send or read
    // on it after nullopt.
    hand_over(asking.site, std::move(asking.stream), asking.parser->release());
    return std::nullopt;
}

refusal refusal_of_failed_parse(const error_code& error)
{
    // Both mean that the head outgrew its room, the first by the parser's limit and the second by
    // the buffer's.
    if (error == http::error::header_limit || error == http::error::buffer_overflow)
        return refusal::head_too_large;
    // read_request sets the body limit to 0, so a request with a body ends here and is answered
    // 413.
    if (error == http::error::body_limit || error == http::error::unexpected_body)
        return refusal::body_sent;
    return refusal::bad_request;
}

void on_request(const std::shared_ptr<visit>& visiting)
{
    answer_in_place(visiting->site.places, visiting->place);
    // Read before answer_request, which moves the request out of the parser when it hands the
    // connection over.
    bool keep_alive = visiting->parser->get().keep_alive() && !visiting->from_this_machine;
    std::optional<answer> given = answer_request(visiting);
    // Only a 200 can keep the connection open; a refusal closes it whatever the client asked for.
    if (given)
        send_answer(visiting, *given, keep_alive && given->status == http::status::ok);
}

bool is_token_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
           (character >= '0' && character <= '9') || std::strchr("!#$%&'*+-.^_`|~", character) != nullptr;
}

// incomplete means that no CR LF has come yet, and the line is judged again when more bytes
// arrive.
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
    // Runs on an unfinished line too: "GE" passes and waits for more, while a first byte of 0x16
    // is refused without waiting for a line end.
    for (char character : method) {
        if (!is_token_character(character))
            return line_verdict::bad;
    }
    if (line_end == std::string_view::npos)
        return line_verdict::incomplete;
    // A whole line without a space, such as "GET", has no target to look for a token in.
    if (method_end == std::string_view::npos)
        return line_verdict::bad;
    // "GET /?token=abc HTTP/1.1" leaves "/?token=abc", cut at the next space.
    std::string_view target = line.substr(method_end + 1);
    target = target.substr(0, target.find(' '));
    return carries_token(target, token) ? line_verdict::admitted : line_verdict::refused;
}

// A line of the head must end in CR LF, and none may begin with a space or
// a tab (a header folded over two lines, which the parser would take): both
// are answered 400 as soon as they come, rather than waited on or guessed.
bool breaks_line_rules(std::string_view head)
{
    // Stops at the blank line that ends the head, so that bytes after it, of a body or a next
    // request, are not held to these rules.
    head = head.substr(0, head.find("\r\n\r\n"));
    for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1)) {
        // A line feed that is the last byte so far is not called folded, as the byte after it has
        // yet to come.
        const bool folded = at + 1 < head.size() && (head[at + 1] == ' ' || head[at + 1] == '\t');
        // In "GET / HTTP/1.1\nHost: a" the line feed is at 14 and a '1' stands before it, so the
        // head is refused.
        if (at == 0 || head[at - 1] != '\r' || folded)
            return true;
    }
    return false;
}

// Never keeps the connection: the rest of the refused request may still be coming and would be
// read as the start of another.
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
    // A flat_buffer keeps its bytes in one piece, so a single view covers them; the view must not
    // be used once the loop below consumes from the buffer.
    const auto data = reading.buffer.cdata();
    const std::string_view came {static_cast<const char*>(data.data()), data.size()};
    if (!reading.parser->is_header_done() && breaks_line_rules(came.substr(0, MOST_REQUEST_BYTES))) {
        refuse_at_once(visiting, refusal::bad_request);
        return;
    }
    if (!reading.line_checked) {
        const line_verdict verdict = judge_request_line(came.substr(0, MOST_REQUEST_BYTES), reading.site.token);
        if (verdict == line_verdict::bad || verdict == line_verdict::refused) {
            refuse_at_once(visiting, verdict == line_verdict::bad ? refusal::bad_request : refusal::no_token);
            return;
        }
        // An incomplete line leaves this false, which also holds the parser back: it gets no byte
        // before the token has been accepted.
        reading.line_checked = verdict == line_verdict::admitted;
    }
    error_code error;
    if (reading.line_checked) {
        // One put may stop at the end of the head, so the parser is fed until it is done, reports
        // an error or takes nothing. Bytes left after a whole request stay in the buffer for the
        // next one.
        while (!error && !reading.parser->is_done() && reading.buffer.size() > 0) {
            const std::size_t taken = reading.parser->put(reading.buffer.data(), error);
            reading.buffer.consume(taken);
            // Asked after the put, so the call that completes the head adds nothing; the count
            // matters only while the head is unfinished.
            reading.head_taken += reading.parser->is_header_done() ? 0 : taken;
            if (taken == 0)
                break;
        }
    }
    // need_more only says that the request is not whole yet, and leads on to another read.
    if (error && error != http::error::need_more) {
        refuse_at_once(visiting, refusal_of_failed_parse(error));
        return;
    }
    if (reading.parser->is_done()) {
        on_request(visiting);
        return;
    }
    // Bytes taken and bytes still waiting count together, and reaching the limit without the end
    // of the head is enough to refuse.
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
    // Cannot wrap around while the head is unfinished, as take_what_came has refused any head that
    // reached the limit; once the head is done the value is not used.
    const std::size_t head_room = MOST_REQUEST_BYTES - reading.head_taken - reading.buffer.size();
    // Also bounded by what the buffer can still hold, because prepare throws when asked for more
    // than its maximum.
    const std::size_t room = std::min(reading.parser->is_header_done() ? BODY_READ_BYTES : head_room,
                                      reading.buffer.max_size() - reading.buffer.size());
    if (room == 0) {
        refuse_at_once(visiting, refusal::head_too_large);
        return;
    }
    reading.stream.async_read_some(reading.buffer.prepare(room), [visiting](error_code error, std::size_t size) {
        // Committed before the error is looked at, so that the buffer's size matches what was
        // received in either case.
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

} // namespace

// What has come of a request not read is dropped first, so that the close
// is an orderly one and the answer before it arrives whole.
void close_visit(visit& visiting)
{
    error_code ignored;
    web_tcp_socket& socket = visiting.stream.socket();
    // Sending is shut first, so the peer sees the end of the answer while its leftover bytes are
    // being dropped.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    char unread[1024];
    // Reads only what is already there, so it does not wait, and at most 16 times 1024 bytes, so
    // that a peer that keeps sending cannot hold the thread.
    for (int round = 0; round < 16 && socket.available(ignored) > 0; ++round)
        socket.read_some(asio::buffer(unread), ignored);
    visiting.stream.close();
}

void read_request(const std::shared_ptr<visit>& visiting)
{
    // A parser serves a single message, so each request on a kept connection gets a new one; the
    // limits have to be set again with it.
    visiting->parser.emplace();
    visiting->parser->header_limit(MOST_REQUEST_BYTES);
    visiting->parser->body_limit(0);
    visiting->head_taken = 0;
    visiting->line_checked = false;
    wait_in_place(visiting->site.places, visiting->place);
    // The buffer is not cleared between requests: a client may have sent this one before the last
    // answer was written, and no read would then report its bytes.
    if (visiting->buffer.size() > 0)
        note_spoken(visiting->site.places, visiting->place);
    // One deadline for the whole request. read_more does not renew it, so a client sending a byte
    // at a time gains no time.
    visiting->stream.expires_after(HANDSHAKE_TIME);
    // Looks at the buffer before reading, since the request may already be whole in it; when it is
    // empty the line is incomplete and a read follows.
    take_what_came(visiting);
}
