#include "web/hostile_peer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr std::chrono::seconds ASKING_INTERVAL {3};
// A connection that could not be made waits this long before the next try,
// so that a listener gone does not make the peer spin.
constexpr std::chrono::milliseconds RETRY_PAUSE {20};

// A slot with fd -1 has no socket and waits for next_try; connected means something only while fd
// is 0 or more.
struct hostile_connection {
    int fd = -1;
    bool connected = false;
    clock_type::time_point next_ask {};
    clock_type::time_point next_try {};
};

void close_connection(hostile_connection& connection, bool failed);

void open_connection(hostile_peer& peer, hostile_connection& connection, std::size_t source)
{
    connection.connected = false;
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connection.fd < 0)
        return;
    bool started = true;
    if (!peer.settings.sources.empty()) {
        // Slots share the sources in turn: with three sources, slot 5 binds to sources[2]. Port 0
        // leaves the choice of port to the system.
        const sockaddr_in from = address_of(peer.settings.sources[source % peer.settings.sources.size()], 0);
        started = ::bind(connection.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0;
    }
    const sockaddr_in to = address_of(peer.settings.address, peer.settings.port);
    // A non-blocking connect usually fails with EINPROGRESS, and poll tells later how it ended.
    // After a failed bind no connect is tried.
    started = started && (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 ||
                          errno == EINPROGRESS);
    if (!started) {
        close_connection(connection, true);
        return;
    }
    connection.next_ask = clock_type::now() + ASKING_INTERVAL;
    // Counted when the connect starts, before its outcome is known.
    ++peer.opened;
}

void close_connection(hostile_connection& connection, bool failed)
{
    ::close(connection.fd);
    connection.fd = -1;
    connection.next_try = clock_type::now() + (failed ? RETRY_PAUSE : std::chrono::milliseconds {0});
}

std::string request_of(const hostile_peer& peer)
{
    return "GET /app.css HTTP/1.1\r\nHost: " + peer.settings.address + ":" + std::to_string(peer.settings.port) +
           "\r\n\r\n";
}

// What the connection sends once connected, and again each time it is due.
void send_its_part(const hostile_peer& peer, hostile_connection& connection)
{
    std::string bytes;
    if (peer.settings.manner == hostile_manner::asking)
        bytes = request_of(peer);
    else if (peer.settings.manner == hostile_manner::partial)
        bytes = "GET /app.css?token=";
    else if (peer.settings.manner == hostile_manner::flooding)
        for (int copy = 0; copy < 16; ++copy)
            bytes += request_of(peer);
    static_cast<void>(::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
    const bool again = peer.settings.manner == hostile_manner::asking;
    connection.next_ask = again ? clock_type::now() + ASKING_INTERVAL : clock_type::time_point::max();
}

// What came on a connection: answers counted, a close taken as the cue to
// open it again.
void take_input(hostile_peer& peer, hostile_connection& connection)
{
    char received[8192];
    const ssize_t size = ::recv(connection.fd, received, sizeof received, 0);
    if (size > 0) {
        const std::string text(received, static_cast<std::size_t>(size));
        // One read can hold several answers, so each status line found adds one.
        for (std::size_t at = text.find("HTTP/1.1 "); at != std::string::npos; at = text.find("HTTP/1.1 ", at + 1))
            ++peer.answered;
        return;
    }
    // A size of 0 is an orderly close; EAGAIN only means that nothing is there yet, and the
    // connection stays.
    if (size == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        close_connection(connection, false);
}

void run_hostile_peer(hostile_peer& peer)
{
    std::vector<hostile_connection> connections(static_cast<std::size_t>(peer.settings.connections));
    std::vector<pollfd> polled(connections.size());
    while (!peer.stopping) {
        const auto now = clock_type::now();
        for (std::size_t index = 0; index < connections.size(); ++index) {
            hostile_connection& connection = connections[index];
            if (connection.fd < 0 && now >= connection.next_try)
                open_connection(peer, connection, index);
            const bool flooding = peer.settings.manner == hostile_manner::flooding;
            if (connection.fd >= 0 && connection.connected && now >= connection.next_ask)
                send_its_part(peer, connection);
            const auto wanted =
                static_cast<short>(connection.connected ? (flooding ? POLLIN | POLLOUT : POLLIN) : POLLOUT);
            polled[index] = {connection.fd, wanted, 0};
        }
        if (::poll(polled.data(), polled.size(), 20) <= 0)
            continue;
        for (std::size_t index = 0; index < connections.size(); ++index) {
            hostile_connection& connection = connections[index];
            if (connection.fd < 0 || polled[index].revents == 0)
                continue;
            if (connection.connected) {
                if ((polled[index].revents & POLLOUT) != 0)
                    connection.next_ask = now;
                if ((polled[index].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                    take_input(peer, connection);
                continue;
            }
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &size);
            if (error != 0)
                close_connection(connection, true);
            else {
                connection.connected = true;
                if (peer.settings.manner != hostile_manner::asking)
                    send_its_part(peer, connection);
            }
        }
    }
    for (hostile_connection& connection : connections) {
        if (connection.fd >= 0)
            ::close(connection.fd);
    }
}

} // namespace

sockaddr_in address_of(const std::string& dotted, int port)
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, dotted.c_str(), &address.sin_addr);
    return address;
}

void start_hostile_peer(hostile_peer& peer, const hostile_settings& settings)
{
    peer.settings = settings;
    peer.running = std::thread([&peer] { run_hostile_peer(peer); });
}

void stop_hostile_peer(hostile_peer& peer)
{
    peer.stopping = true;
    // Not joinable when never started or already joined, so a second stop does nothing.
    if (peer.running.joinable())
        peer.running.join();
}
