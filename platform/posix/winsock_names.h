// The Windows Sockets names over POSIX sockets.
//
// Structures, constants and byte-order helpers are the system's own
// (sockaddr_in, hostent, AF_INET, htons). The calls are thin wrappers that
// fail the Windows Sockets way, SOCKET_ERROR, INVALID_SOCKET or a null host
// entry, and keep the code for net::WSAGetLastError as Windows Sockets does:
// a failing call sets it, a call that succeeds clears it to 0, and nothing
// else touches it, so console writes and other library calls between a
// failure and its report cannot change the code. There is no start or
// release step on POSIX.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// An optimised build makes htons a macro as well, which would turn net::htons
// into a name net does not have; the function it stands for is the same.
#undef htons

using SOCKET = int;
using WORD = std::uint16_t;

inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

struct WSADATA {
    WORD wVersion;
    WORD wHighVersion;
};

inline constexpr WORD MAKEWORD(unsigned low, unsigned high)
{
    return static_cast<WORD>((low & 0xFFu) | ((high & 0xFFu) << 8));
}

// The calls a test may replace, to make the Nth send fail, a connect refuse
// or a receive report a reset without a special build of the program.
struct socket_calls {
    ssize_t (*send)(int, const void*, std::size_t, int);
    ssize_t (*recv)(int, void*, std::size_t, int);
    int (*connect)(int, const sockaddr*, socklen_t);
};
extern socket_calls system_socket_calls;

namespace net {

int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int WSAGetLastError();

SOCKET socket(int family, int type, int protocol);
hostent* gethostbyname(const char* name);
int connect(SOCKET socket, const sockaddr* address, int length);
int send(SOCKET socket, const char* data, int length, int flags);
int recv(SOCKET socket, char* buffer, int length, int flags);

// Waits at most `wait_ms` for the socket to have something to receive, or to
// have been closed or reset. Select's descriptor sets cannot hold a socket
// numbered past FD_SETSIZE here, so the POSIX side polls.
bool wait_readable(SOCKET socket, long wait_ms);
int shutdown(SOCKET socket, int how);
int closesocket(SOCKET socket);

using ::htons;

} // namespace net
