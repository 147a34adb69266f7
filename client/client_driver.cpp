#include "client_driver.h"

#include "../platform/socket_layer.h"
#include "../transfer/word_exchange.h"
#include "../transfer/word_reader.h"
#include "console_dialogue.h"

#include <cstring>

namespace {

constexpr WORD WINSOCK_VERSION_1_1 = MAKEWORD(1, 1);
constexpr int SHUTDOWN_RECEIVE = 0;
constexpr int SHUTDOWN_SEND = 1;
constexpr int LISTENER_CLOSE_WAIT_MS = 2000;

char host_name[50];
char file_name[260];

// Reports a failure with the socket layer's code, then closes the socket,
// in that order so that the close cannot change the code.
void fail_and_close(message_number message, SOCKET socket)
{
    print_error(message, net::WSAGetLastError());
    net::closesocket(socket);
}

// Resolves host_name and connects to the listener's port on its first
// address. Returns the connected socket, or INVALID_SOCKET once the failure
// has been reported.
SOCKET connect_to_listener()
{
    const SOCKET socket = net::socket(AF_INET, SOCK_STREAM, 0);
    if (socket == INVALID_SOCKET) {
        print_error(SOCKET_NOT_CREATED, net::WSAGetLastError());
        return INVALID_SOCKET;
    }
    const hostent* host = net::gethostbyname(host_name);
    if (host == nullptr) {
        fail_and_close(HOST_NOT_RESOLVED, socket);
        return INVALID_SOCKET;
    }
    sockaddr_in listener {};
    listener.sin_family = AF_INET;
    listener.sin_port = net::htons(LISTENER_PORT);
    std::memcpy(&listener.sin_addr, host->h_addr_list[0], sizeof listener.sin_addr);
    if (net::connect(socket, reinterpret_cast<const sockaddr*>(&listener), sizeof listener) == SOCKET_ERROR) {
        fail_and_close(CONNECT_FAILED, socket);
        return INVALID_SOCKET;
    }
    return socket;
}

// One pass of the file loop. Returns false once standard input has ended.
bool send_next_file(word_reader& reader, SOCKET socket)
{
    print_line(FILE_PROMPT);
    if (!read_word(file_name, sizeof file_name))
        return false;
    print_line(EMPTY_LINE);
    if (open(reader, file_name))
        transfer_file(reader, socket);
    close(reader);
    return true;
}

// Tells the listener that no more words come, lets it read the last of them
// and close its side, then releases the connection and the socket layer.
void end_connection(SOCKET socket)
{
    net::shutdown(socket, SHUTDOWN_SEND);
    drain_replies(socket, LISTENER_CLOSE_WAIT_MS);
    net::shutdown(socket, SHUTDOWN_RECEIVE);
    net::closesocket(socket);
    net::WSACleanup();
}

} // namespace

int run_client()
{
    ignore_broken_pipes();
    print_line(HOST_PROMPT);
    if (!read_word(host_name, sizeof host_name))
        return 0;
    WSADATA socket_layer {};
    if (net::WSAStartup(WINSOCK_VERSION_1_1, &socket_layer) != 0) {
        print_error(SOCKET_LAYER_FAILED, net::WSAGetLastError());
        return 0;
    }
    const SOCKET socket = connect_to_listener();
    if (socket == INVALID_SOCKET)
        return 0;
    word_reader reader;
    while (send_next_file(reader, socket)) {
    }
    end_connection(socket);
    return 0;
}
