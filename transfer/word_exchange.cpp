#include "word_exchange.h"

#include "../client/console_dialogue.h"

#include <chrono>

namespace {

char reply_buffer[REPLY_BUFFER_SIZE];

// Sends the current word and its NUL in one call. A failure is reported, but
// the reply is still awaited: the receive tells what became of the connection.
void send_word(SOCKET socket, const char* word, std::size_t word_length)
{
    const int length = static_cast<int>(word_length) + 1;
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
        send_word(socket, reader.word_buffer, reader.input.word_length);
        if (!await_reply(socket))
            return;
    }
}

void drain_replies(SOCKET socket, int limit_ms)
{
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0 || !net::wait_readable(socket, static_cast<long>(left)))
            return;
        if (net::recv(socket, reply_buffer, sizeof reply_buffer, 0) <= 0)
            return;
    }
}
