// The real Windows Sockets 1.1 interface, its calls named through `net` as
// the POSIX layer names its own.
#pragma once

#include <winsock.h>

namespace net {

// WSAStartup returns its failure's code instead of leaving it for
// WSAGetLastError, which means nothing without a started socket layer; the
// code is kept so that the failure is reported like every other.
inline int startup_failure = 0;

inline int WSAStartup(WORD version, WSADATA* data)
{
    startup_failure = ::WSAStartup(version, data);
    return startup_failure;
}

inline int WSAGetLastError()
{
    return startup_failure != 0 ? startup_failure : ::WSAGetLastError();
}

using ::WSACleanup;

using ::socket;
using ::gethostbyname;
using ::connect;
using ::send;
using ::recv;
using ::shutdown;
using ::closesocket;

using ::htons;

// Waits at most `wait_ms` for the socket to have something to receive, or to
// have been closed or reset. A Windows descriptor set holds sockets by value,
// whatever their number.
inline bool wait_readable(SOCKET socket, long wait_ms)
{
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socket, &readable);
    timeval timeout {wait_ms / 1000, (wait_ms % 1000) * 1000};
    return ::select(0, &readable, nullptr, nullptr, &timeout) > 0;
}

} // namespace net
