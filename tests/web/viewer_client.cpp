/*
 * Makes an asynchronous Beast WebSocket client usable as if its calls blocked. Each network call
 * starts an operation whose handler sets a local flag, then runs the client's io_context on the
 * calling thread until that flag is set; the handlers refer to the caller's locals, so the call
 * must not return earlier. What is read is split into lines that wait in a queue and are given out
 * one at a time. The JSON helpers search the text for a field and do not parse it.
 */
#include "web/viewer_client.h"

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace {

void set_client_limits(viewer_client& client, const std::string& origin)
{
    websocket::stream_base::timeout timeouts {};
    timeouts.handshake_timeout = client.time_limit;
    timeouts.idle_timeout = client.time_limit;
    // With pings off, a connection on which nothing comes runs into the idle timeout, and that is
    // what bounds a read.
    timeouts.keep_alive_pings = false;
    client.socket.set_option(timeouts);
    client.socket.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
        if (!origin.empty())
            request.set(http::field::origin, origin);
    }));
}

} // namespace

void run_until(asio::io_context& io, const bool& done)
{
    // An io_context that ran out of work stays stopped, and run_one would return 0 at once without
    // this.
    io.restart();
    while (!done && io.run_one() > 0) {
    }
}

void bind_source(tcp::socket& socket, const char* source)
{
    if (source == nullptr)
        return;
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
}

bool open_viewer(viewer_client& client, const char* address, const std::string& query, const std::string& origin,
                 int receive_buffer, const char* source, int port)
{
    set_client_limits(client, origin);
    // The socket is opened here and not by the connect, because the source address and the receive
    // buffer must be set before connecting; the buffer bears on the window TCP offers from the
    // start.
    tcp::socket& socket = beast::get_lowest_layer(client.socket).socket();
    if (source != nullptr)
        bind_source(socket, source);
    else
        socket.open(tcp::v4());
    if (receive_buffer > 0)
        socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    const std::string host = std::string(address) + ":" + std::to_string(port);
    bool done = false;
    beast::get_lowest_layer(client.socket).expires_after(VIEWER_TIME_LIMIT);
    beast::get_lowest_layer(client.socket)
        .async_connect(tcp::endpoint(asio::ip::make_address(address), static_cast<unsigned short>(port)),
                       [&, host, query](error_code error) {
                           // A failed connect ends the wait with open still false; after a good
                           // one done stays false until the handshake has ended.
                           done = error.failed();
                           if (done)
                               return;
                           // From here the WebSocket's own timeouts apply; the connect's deadline
                           // would otherwise go on to cut off later reads and writes.
                           beast::get_lowest_layer(client.socket).expires_never();
                           client.socket.async_handshake(client.handshake, host, "/live" + query,
                                                         [&](error_code shaken) {
                                                             client.open = !shaken;
                                                             done = true;
                                                         });
                       });
    run_until(client.io, done);
    return client.open;
}

std::string next_message(viewer_client& client)
{
    if (!client.lines.empty()) {
        std::string line = std::move(client.lines.front());
        client.lines.pop_front();
        return line;
    }
    std::string message;
    // A closed viewer starts no read and gives "".
    bool done = !client.open;
    client.buffer.clear();
    if (!done)
        client.socket.async_read(client.buffer, [&](error_code error, std::size_t) {
            if (error)
                client.open = false;
            else
                message = beast::buffers_to_string(client.buffer.data());
            done = true;
        });
    run_until(client.io, done);
    // The text "a\n\nb" gives the lines a and b: empty lines are dropped, and a last line without
    // a newline runs to the end of the text.
    for (std::size_t start = 0; start < message.size();) {
        const std::size_t end = std::min(message.find('\n', start), message.size());
        if (end > start)
            client.lines.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    // Goes at most one call deeper, as the queue then has a line to give.
    return client.lines.empty() ? "" : next_message(client);
}

void send_message(viewer_client& client, const std::string& text)
{
    bool done = false;
    // The buffer only refers to text, which must live until the write ends; a failed write is not
    // reported to the caller.
    client.socket.async_write(asio::buffer(text), [&](error_code, std::size_t) { done = true; });
    run_until(client.io, done);
}

void send_in_parts(viewer_client& client, const std::vector<std::string>& parts)
{
    for (std::size_t index = 0; index < parts.size(); ++index) {
        bool done = false;
        // The first argument marks the final frame: three parts are sent with false, false, true.
        // No parts send nothing.
        client.socket.async_write_some(index + 1 == parts.size(), asio::buffer(parts[index]),
                                       [&](error_code, std::size_t) { done = true; });
        run_until(client.io, done);
    }
}

std::string next_of_type(viewer_client& client, const std::string& type, int most_skipped)
{
    // The limit counts skipped messages, so a limit of 200 reads up to 201.
    for (int skipped = 0; skipped <= most_skipped; ++skipped) {
        std::string message = next_message(client);
        if (message.empty() || message.find("\"type\":\"" + type + "\"") != std::string::npos)
            return message;
    }
    return "";
}

std::string field_text(const std::string& json, const std::string& name)
{
    std::smatch found;
    // Takes a quoted string with its escapes, or else all up to a comma or closing bracket. In
    // {"focus":"T","ms":250}, focus gives "T" with its quotes and ms gives 250. The first match
    // wins, and name goes into the pattern as it is, so it must hold no regex signs.
    std::regex pattern("\"" + name + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|[^,}\\]]*)");
    return std::regex_search(json, found, pattern) ? found[1].str() : "";
}

long long field_number(const std::string& json, const std::string& name)
{
    // A missing field gives 0, and so does a quoted one, since strtoll stops at the quote.
    return std::strtoll(field_text(json, name).c_str(), nullptr, 10);
}
