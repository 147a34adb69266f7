// The real Windows Sockets 1.1 interface, its calls named through `net` as
// the POSIX layer names its own.
#pragma once

#include <winsock.h>

namespace net {

using ::WSAStartup;
using ::WSACleanup;
using ::WSAGetLastError;

using ::socket;
using ::gethostbyname;
using ::connect;
using ::send;
using ::recv;
using ::select;
using ::shutdown;
using ::closesocket;

using ::htons;

} // namespace net
