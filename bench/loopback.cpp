#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

sockaddr_in loopback_address()
{
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(BENCH_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int close_and_fail(int socket, const char* name)
{
    // Reports before closing, because close may overwrite the errno that the message is made from.
    report_failure(name, -1);
    close(socket);
    return -1;
}

} // namespace

int report_failure(const char* name, int result)
{
    (void)std::fprintf(stderr, "%s: %s\n", name, std::strerror(errno));
    return result;
}

int connect_to_loopback()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return report_failure("socket", -1);
    const sockaddr_in address = loopback_address();
    if (connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return close_and_fail(socket, "connect");
    return socket;
}

// The display listener turns Nagle off on its side; the floor's server does
// the same so that the two peers differ in nothing but their work per word.
int accept_one_from_loopback()
{
    const int listening = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0)
        return report_failure("socket", -1);
    const int on = 1;
    // Must precede bind: it lets a new run take the port while an earlier run's connections linger
    // in TIME_WAIT.
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback_address();
    if (bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return close_and_fail(listening, "bind");
    if (listen(listening, 1) != 0)
        return close_and_fail(listening, "listen");
    const int client = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return close_and_fail(listening, "accept");
    // The accepted connection lives on without the listening socket.
    close(listening);
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return client;
}
