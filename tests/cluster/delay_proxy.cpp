/*
 * Relays NATS connections between a client and one server, passing the bytes of each direction on
 * after a set delay. One thread runs the loop of run_proxy: it polls, accepts, reads, cuts what it
 * read into whole protocol frames, queues them with the time they are due, and sends those whose
 * time has come. The test's threads steer it through the atomic flags of the proxy, which can
 * refuse connections, drop the server's answers or stop the loop. The connections and their queues
 * belong to the loop's thread alone and need no lock.
 */
#include "cluster/delay_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace {

using proxy_clock = std::chrono::steady_clock;

constexpr int NATS_PORT = 4222;
constexpr std::size_t MOST_CONNECTIONS = 16;
// 16 MiB for each direction. read_way tests it before it queues what it just read, so the queue
// can pass it by one round of frames before the direction is ended.
constexpr std::size_t MOST_HELD_BYTES = 16 << 20;
// Also the longest the loop sleeps, and so about how long a change of `stopping` or `refusing` can
// go unnoticed.
constexpr int IDLE_POLL_MS = 20;
constexpr std::size_t CHUNK_SIZE = 65536;

// Bytes to pass on at `due`; an empty chunk with `end` set passes on the
// end of the stream.
struct held_chunk {
    proxy_clock::time_point due;
    std::string bytes;
    bool end = false;
};

// One direction of a connection.
struct one_way {
    int from = -1;
    int to = -1;
    bool from_server = false;
    bool read_ended = false;
    bool write_ended = false;
    std::string unparsed; // the frame not whole yet
    std::deque<held_chunk> held;
    std::size_t held_bytes = 0;
};

// Both ways use the same two sockets, crossed: up.from is down.to, and up.to is down.from. Closing
// the pair of one way therefore closes the connection.
struct proxied_connection {
    one_way up;   // client to server
    one_way down; // server to client
};

sockaddr_in address_of(const std::string& dotted)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(NATS_PORT);
    inet_pton(AF_INET, dotted.c_str(), &address.sin_addr);
    return address;
}

void hold(one_way& way, std::string bytes, proxy_clock::time_point due)
{
    way.held_bytes += bytes.size();
    way.held.push_back({due, std::move(bytes), false});
}

// "MSG subject sid [reply] size", "HMSG subject sid [reply] header_size
// size" and the client's PUB and HPUB alike: the subject and the size of
// what follows; false for another line.
bool read_message_line(const std::string& line, std::string& subject, std::size_t& size)
{
    bool message = false;
    for (const char* verb : {"MSG ", "HMSG ", "PUB ", "HPUB "})
        message = message || line.rfind(verb, 0) == 0;
    if (!message)
        return false;
    // The subject is the second field and the size the last one, whether or not a reply stands
    // between. "MSG _INBOX.a.1 7 128" gives "_INBOX.a.1" and 128; with headers the last number is
    // the total, headers included.
    const std::size_t subject_at = line.find(' ') + 1;
    subject = line.substr(subject_at, line.find(' ', subject_at) - subject_at);
    size = std::strtoul(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
    return true;
}

// The whole frames held: the server's to the client's inboxes dropped while
// the proxy drops answers, the client's publishing counted.
void hold_frames(delay_proxy& proxy, one_way& way, proxy_clock::time_point due)
{
    std::string passed;
    for (;;) {
        const std::size_t line_end = way.unparsed.find("\r\n");
        if (line_end == std::string::npos)
            break;
        std::string subject;
        std::size_t size = 0;
        // A line without a payload is a frame by itself. A message adds its payload and the
        // closing CRLF: a line of 20 characters announcing 128 bytes makes 20 + 2 + 128 + 2 = 152.
        std::size_t frame_size = line_end + 2;
        const bool message = read_message_line(way.unparsed.substr(0, line_end), subject, size);
        if (message)
            frame_size += size + 2;
        // The rest comes with a later read, so the frame stays in `unparsed` and takes the due
        // time of the read that completes it. Dropping works on whole frames, or the client would
        // lose its place in the stream.
        if (way.unparsed.size() < frame_size)
            break;
        if (message && !way.from_server && subject.rfind("display.", 0) == 0)
            proxy.events_published.fetch_add(1);
        if (message && way.from_server && proxy.drop_answers.load() && subject.rfind("_INBOX.", 0) == 0)
            proxy.answers_dropped.fetch_add(1);
        else
            passed.append(way.unparsed, 0, frame_size);
        way.unparsed.erase(0, frame_size);
    }
    if (!passed.empty())
        hold(way, std::move(passed), due);
}

void read_way(delay_proxy& proxy, one_way& way)
{
    char chunk[CHUNK_SIZE];
    const ssize_t got = read(way.from, chunk, sizeof chunk);
    const auto due = proxy_clock::now() + proxy.delay;
    // End of stream, a read error and a full queue all end the direction. The end is queued like
    // data, so the receiver gets the bytes held before it first, and read_ended takes the socket
    // out of the poll, which would otherwise return at once for it each time.
    if (got <= 0 || way.held_bytes > MOST_HELD_BYTES) {
        way.read_ended = true;
        way.held.push_back({due, {}, true});
        return;
    }
    way.unparsed.append(chunk, static_cast<std::size_t>(got));
    hold_frames(proxy, way, due);
}

void pass_due(one_way& way, proxy_clock::time_point now)
{
    // Looks at the front alone, so bytes leave in the order they came.
    while (!way.held.empty() && way.held.front().due <= now && !way.write_ended) {
        held_chunk& chunk = way.held.front();
        if (chunk.end) {
            shutdown(way.to, SHUT_WR);
            way.write_ended = true;
        } else {
            std::size_t written = 0;
            while (written < chunk.bytes.size()) {
                const ssize_t put =
                    send(way.to, chunk.bytes.data() + written, chunk.bytes.size() - written, MSG_NOSIGNAL);
                if (put <= 0)
                    break;
                written += static_cast<std::size_t>(put);
            }
            if (written < chunk.bytes.size())
                way.write_ended = true;
            // The whole size is taken off even after a failed send, as the chunk is dropped either
            // way and held_bytes must match the queue.
            way.held_bytes -= chunk.bytes.size();
        }
        way.held.pop_front();
    }
}

int wait_for_next_due(const std::vector<std::unique_ptr<proxied_connection>>& connections)
{
    int wait_ms = IDLE_POLL_MS;
    const auto now = proxy_clock::now();
    for (const auto& connection : connections)
        for (const one_way* way : {&connection->up, &connection->down})
            if (!way->held.empty()) {
                const auto until =
                    std::chrono::duration_cast<std::chrono::milliseconds>(way->held.front().due - now);
                // The cast cuts fractions off, so 1 ms is added to wake after the due time rather
                // than just before it: 7.4 ms away waits 8, 50 ms away waits 20, and 3 ms overdue
                // gives -2, raised to 0 because a negative timeout would make poll wait without
                // end.
                wait_ms = std::max(0, std::min(wait_ms, static_cast<int>(until.count()) + 1));
            }
    return wait_ms;
}

void accept_one(delay_proxy& proxy, std::vector<std::unique_ptr<proxied_connection>>& connections)
{
    const int client = accept4(proxy.listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return;
    const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = address_of(proxy.server_address);
    // The client is accepted first and then closed, so it sees its connection end instead of
    // waiting in the backlog. With 16 connections open or `refusing` set, the server is not even
    // tried.
    if (connections.size() == MOST_CONNECTIONS || proxy.refusing.load() ||
        connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(server);
        close(client);
        return;
    }
    const int on = 1;
    // Without this the kernel may hold small writes back and add a delay of its own to the one the
    // proxy sets.
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto connection = std::make_unique<proxied_connection>();
    connection->up.from = client;
    connection->up.to = server;
    connection->down.from = server;
    connection->down.to = client;
    connection->down.from_server = true;
    connections.push_back(std::move(connection));
    proxy.connections.fetch_add(1);
}

bool is_over(const delay_proxy& proxy, const proxied_connection& connection)
{
    // Refusing also cuts the connections already open, and what they still hold is lost. Otherwise
    // one finished direction is not enough, as the other may still carry data.
    if (proxy.refusing.load())
        return true;
    auto way_over = [](const one_way& way) { return way.write_ended || (way.read_ended && way.held.empty()); };
    return way_over(connection.up) && way_over(connection.down);
}

void run_proxy(delay_proxy& proxy)
{
    std::vector<std::unique_ptr<proxied_connection>> connections;
    while (!proxy.stopping.load()) {
        // The listening socket comes first, so ways[index] belongs to watched[index + 1]. The
        // pointers in `ways` stay valid when accept_one grows `connections`, because the vector
        // holds each connection through a unique_ptr.
        std::vector<pollfd> watched {{proxy.listening, POLLIN, 0}};
        std::vector<one_way*> ways;
        for (const auto& connection : connections)
            for (one_way* way : {&connection->up, &connection->down})
                if (!way->read_ended) {
                    watched.push_back({way->from, POLLIN, 0});
                    ways.push_back(way);
                }
        if (poll(watched.data(), watched.size(), wait_for_next_due(connections)) < 0)
            break;
        if ((watched[0].revents & POLLIN) != 0)
            accept_one(proxy, connections);
        // Any event counts, not just POLLIN: after a hang-up or an error, read_way's read returns
        // what is left or reports the end.
        for (std::size_t index = 0; index < ways.size(); ++index)
            if (watched[index + 1].revents != 0)
                read_way(proxy, *ways[index]);
        const auto now = proxy_clock::now();
        for (auto at = connections.begin(); at != connections.end();) {
            pass_due((*at)->up, now);
            pass_due((*at)->down, now);
            if (!is_over(proxy, **at)) {
                ++at;
                continue;
            }
            close((*at)->up.from);
            close((*at)->up.to);
            at = connections.erase(at);
            proxy.connections.fetch_sub(1);
        }
    }
    for (const auto& connection : connections) {
        close(connection->up.from);
        close(connection->up.to);
    }
}

} // namespace

bool start_delay_proxy(delay_proxy& proxy)
{
    proxy.listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // Lets a test bind the address again while closed connections of an earlier proxy linger in
    // TIME_WAIT.
    setsockopt(proxy.listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = address_of(proxy.listen_address);
    if (bind(proxy.listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(proxy.listening, 16) != 0) {
        close(proxy.listening);
        proxy.listening = -1;
        return false;
    }
    // The thread keeps a reference, so the proxy must stay alive and in place until
    // stop_delay_proxy has joined it.
    proxy.runner = std::thread([&proxy] { run_proxy(proxy); });
    return true;
}

void stop_delay_proxy(delay_proxy& proxy)
{
    // The order matters: the flag ends the loop, the join waits for it, and the listening socket
    // is closed last because the loop polls it until then. After a failed start there is no thread
    // to join and the socket is -1, so both steps are passed over.
    proxy.stopping = true;
    if (proxy.runner.joinable())
        proxy.runner.join();
    if (proxy.listening >= 0)
        close(proxy.listening);
    proxy.listening = -1;
}
