/*
 * Opens a TCP connection to the listener's fixed port and moves bytes over it. Connecting stores
 * the descriptor in the client, sending and receiving borrow it, and the destructor closes it.
 * receive_within does the actual reading; the two receiving loops pass it what is left of a single
 * deadline.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int LISTENER_PORT = 32767;

// Never negative, since poll takes a negative timeout as no limit; at 0 a receive still takes what
// has already arrived.
int ms_left(clock_type::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

} // namespace

raw_client::~raw_client()
{
    if (fd >= 0)
        close(fd);
}

// Without Nagle's delay every send leaves as its own segment, so the
// listener really sees words cut where the test cuts them.
bool connect_to(raw_client& client, const char* address)
{
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client.fd < 0)
        return false;
    int on = 1;
    setsockopt(client.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(LISTENER_PORT);
    inet_pton(AF_INET, address, &peer.sin_addr);
    return connect(client.fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

bool connect_with_little_room(raw_client& client)
{
    client.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    // Set before connect, because the window scale TCP agrees on in the handshake follows from the
    // buffer size.
    setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(LISTENER_PORT);
    inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    return connect(client.fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

bool send_bytes(const raw_client& client, std::string_view bytes)
{
    while (!bytes.empty()) {
        // May take only part of the bytes, and the loop sends the rest. With MSG_NOSIGNAL a closed
        // connection comes back as EPIPE instead of raising SIGPIPE in the test.
        ssize_t sent = send(client.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

ssize_t receive_within(const raw_client& client, std::string& into, int timeout_ms, std::size_t at_most)
{
    pollfd ready {client.fd, POLLIN, 0};
    int polled = poll(&ready, 1, timeout_ms);
    if (polled <= 0) {
        errno = polled == 0 ? ETIMEDOUT : errno;
        return -1;
    }
    std::string buffer(at_most, '\0');
    ssize_t got = recv(client.fd, buffer.data(), buffer.size(), 0);
    if (got > 0)
        into.append(buffer, 0, static_cast<std::size_t>(got));
    return got;
}

bool receive_exactly(const raw_client& client, std::string& into, std::size_t size)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(RAW_CLIENT_WAIT_MS);
    // Counted from what `into` already holds: with 3 bytes there and a size of 2, wanted is 5. If
    // one byte comes, the next receive asks for just 1, so later bytes stay in the socket.
    std::size_t wanted = into.size() + size;
    while (into.size() < wanted)
        if (receive_within(client, into, ms_left(deadline), wanted - into.size()) <= 0)
            return false;
    return true;
}

bool exchange(const raw_client& client, std::string_view word, std::string& answers)
{
    return send_bytes(client, word) && receive_exactly(client, answers, 1);
}

bool finish_and_drain(const raw_client& client, std::string& into)
{
    // Closes the sending half alone: the listener meets the end of data, while its answers can
    // still come in.
    shutdown(client.fd, SHUT_WR);
    auto deadline = clock_type::now() + std::chrono::milliseconds(RAW_CLIENT_WAIT_MS);
    for (;;) {
        ssize_t got = receive_within(client, into, ms_left(deadline));
        if (got == 0)
            return true;
        if (got < 0)
            return false;
    }
}
