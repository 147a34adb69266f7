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

// mingw-w64 declares the timeout as a constant pointer to a changeable
// timeval, where Windows Sockets promises not to change it; a copy bridges
// the two.
inline int select(int count, fd_set* readable, fd_set* writable, fd_set* failed, const timeval* timeout)
{
    timeval left = *timeout;
    return ::select(count, readable, writable, failed, &left);
}

} // namespace net
