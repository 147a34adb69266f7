#include "winsock_names.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <unistd.h>

socket_calls system_socket_calls = {::send, ::recv, ::connect};

namespace {

// The code WSAGetLastError reports. As in Windows Sockets, a call that
// succeeds clears it, so both programs write the same code in the same case:
// a closure after a failed send is reported with 0, not the send's code.
int last_error = 0;

int fail_with(int code)
{
    last_error = code;
    return SOCKET_ERROR;
}

int succeed_with(int result)
{
    last_error = 0;
    return result;
}

// The rare rest of a send: a count short of the length, or a failure.
[[gnu::cold, gnu::noinline]] int send_rest(SOCKET socket, const char* data, int length, int flags, ssize_t result)
{
    int sent = 0;
    for (;;) {
        if (result < 0) {
            if (errno != EINTR)
                return fail_with(errno);
        } else {
            sent += static_cast<int>(result);
        }
        if (sent >= length)
            return succeed_with(sent);
        result = system_socket_calls.send(socket, data + sent, static_cast<std::size_t>(length - sent),
                                          flags | MSG_NOSIGNAL);
    }
}

// A receive that failed: tried again after a signal, reported otherwise.
[[gnu::cold, gnu::noinline]] int receive_after_failure(SOCKET socket, char* buffer, int length, int flags)
{
    while (errno == EINTR) {
        const ssize_t result = system_socket_calls.recv(socket, buffer, static_cast<std::size_t>(length), flags);
        if (result >= 0)
            return succeed_with(static_cast<int>(result));
    }
    return fail_with(errno);
}

} // namespace

namespace net {

int WSAStartup(WORD version, WSADATA* data)
{
    data->wVersion = version;
    data->wHighVersion = version;
    return 0;
}

int WSACleanup()
{
    return 0;
}

int WSAGetLastError()
{
    return last_error;
}

SOCKET socket(int family, int type, int protocol)
{
    const int created = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (created < 0) {
        last_error = errno;
        return INVALID_SOCKET;
    }
    return succeed_with(created);
}

// The resolver reports through h_errno, not errno. An entry that is not a
// single IPv4 address per slot is treated as unresolved: its first address
// could not be copied into a sockaddr_in.
hostent* gethostbyname(const char* name)
{
    hostent* host = ::gethostbyname(name);
    if (host == nullptr) {
        last_error = h_errno;
        return nullptr;
    }
    if (host->h_addrtype != AF_INET || host->h_length != sizeof(in_addr) || host->h_addr_list == nullptr ||
        host->h_addr_list[0] == nullptr) {
        last_error = NO_DATA;
        return nullptr;
    }
    last_error = 0;
    return host;
}

int connect(SOCKET socket, const sockaddr* address, int length)
{
    const int result = system_socket_calls.connect(socket, address, static_cast<socklen_t>(length));
    return result == 0 ? succeed_with(0) : fail_with(errno);
}

// A blocking send hands over the whole message, as Windows Sockets does: a
// count short of the length (a signal arrived mid-copy) is carried on from
// where it stopped, so no byte of a word is ever dropped. MSG_NOSIGNAL turns
// a send on a closed connection into EPIPE instead of a fatal SIGPIPE.
int send(SOCKET socket, const char* data, int length, int flags)
{
    const ssize_t first =
        system_socket_calls.send(socket, data, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    if (first == length)
        return succeed_with(length);
    return send_rest(socket, data, length, flags, first);
}

int recv(SOCKET socket, char* buffer, int length, int flags)
{
    const ssize_t result = system_socket_calls.recv(socket, buffer, static_cast<std::size_t>(length), flags);
    if (result >= 0)
        return succeed_with(static_cast<int>(result));
    return receive_after_failure(socket, buffer, length, flags);
}

bool wait_readable(SOCKET socket, long wait_ms)
{
    pollfd watched {socket, POLLIN, 0};
    const int result = ::poll(&watched, 1, static_cast<int>(wait_ms));
    if (result < 0)
        fail_with(errno);
    else
        succeed_with(0);
    return result > 0;
}

int shutdown(SOCKET socket, int how)
{
    return ::shutdown(socket, how) == 0 ? succeed_with(0) : fail_with(errno);
}

int closesocket(SOCKET socket)
{
    return ::close(socket) == 0 ? succeed_with(0) : fail_with(errno);
}

} // namespace net
