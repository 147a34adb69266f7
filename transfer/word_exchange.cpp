#include "word_exchange.h"

#include "../client/console_dialogue.h"

#include <cstring>

namespace {

char reply_buffer[REPLY_BUFFER_SIZE];

// Sends the current word and its NUL in one call. A failure is reported, but
// the reply is still awaited: the receive tells what became of the connection.
void send_word(SOCKET socket, const char* word)
{
    const int length = static_cast<int>(std::strlen(word)) + 1;
    if (net::send(socket, word, length, 0) == SOCKET_ERROR)
        print_error(SEND_FAILED, net::WSAGetLastError());
}

// Waits for the listener's reply. Returns false when the exchange is over:
// the listener has closed the connection or the receive failed.
bool await_reply(SOCKET socket)
{
    const int received = net::recv(socket, reply_buffer, sizeof reply_buffer, 0);
    if (received == SOCKET_ERROR) {
        print_error(RECEIVE_FAILED, net::WSAGetLastError());
        return false;
    }
    if (received == 0) {
        print_error(LISTENER_CLOSED, net::WSAGetLastError());
        return false;
    }
    return true;
}

} // namespace

void transfer_file(word_reader& reader, SOCKET socket)
{
    while (next_word(reader)) {
        send_word(socket, reader.word_buffer);
        if (!await_reply(socket))
            return;
    }
}
