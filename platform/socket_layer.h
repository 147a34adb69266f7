// The one seam between wordfeed and the socket interface.
//
// The rest of the program speaks the Windows Sockets names: the types and
// constants (SOCKET, INVALID_SOCKET, SOCKET_ERROR, WSADATA, sockaddr_in,
// hostent, AF_INET, ...) at global scope, and the calls through namespace
// `net` (net::socket, net::connect, net::send, ...), with one call of its own,
// net::wait_readable, for the end of a run. On Windows they are the
// real Winsock 1.1 ones; elsewhere a small layer gives the same names over
// POSIX sockets.
#pragma once

#if defined(_WIN32)
#include "windows/winsock_names.h"
#else
#include "posix/winsock_names.h"
#endif
