// The least a client of the wire format can do, for wordfeed to be measured
// against: read(2) in chunks of 512 bytes, cut words at the six whitespace
// bytes (pieces of 999 bytes for longer ones), then per word one send of its
// bytes and a NUL and one receive of at most 1024 bytes. No console, no
// Ctrl-Z rule: the bench's files hold neither.
//
//   bench_minimal_client FILE
#include "loopback.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

namespace {

constexpr std::size_t CHUNK_SIZE = 512;
constexpr std::size_t LONGEST_PIECE = 999;
constexpr std::size_t REPLY_SIZE = 1024;

struct pending_word {
    char bytes[LONGEST_PIECE + 1];
    std::size_t size = 0;
};

bool is_whitespace(char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// Sends the word with its NUL, waits for the reply, and empties the word.
bool exchange(int socket, pending_word& word)
{
    word.bytes[word.size] = '\0';
    const auto length = static_cast<ssize_t>(word.size + 1);
    word.size = 0;
    char reply[REPLY_SIZE];
    return send(socket, word.bytes, static_cast<std::size_t>(length), MSG_NOSIGNAL) == length &&
           recv(socket, reply, sizeof reply, 0) > 0;
}

bool send_chunk(int socket, const char* chunk, std::size_t length, pending_word& word)
{
    for (std::size_t index = 0; index < length; ++index) {
        if (!is_whitespace(chunk[index]))
            word.bytes[word.size++] = chunk[index];
        else if (word.size > 0 && !exchange(socket, word))
            return false;
        if (word.size == LONGEST_PIECE && !exchange(socket, word))
            return false;
    }
    return true;
}

bool send_file(int socket, int file)
{
    pending_word word;
    char chunk[CHUNK_SIZE];
    ssize_t count = 0;
    while ((count = read(file, chunk, sizeof chunk)) > 0) {
        if (!send_chunk(socket, chunk, static_cast<std::size_t>(count), word))
            return false;
    }
    return count == 0 && (word.size == 0 || exchange(socket, word));
}

// Lets the listener read the last word and close first, as wordfeed does.
void end_connection(int socket)
{
    shutdown(socket, SHUT_WR);
    char reply[REPLY_SIZE];
    while (recv(socket, reply, sizeof reply, 0) > 0) {
    }
    close(socket);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        (void)std::fputs("usage: bench_minimal_client FILE\n", stderr);
        return 2;
    }
    const int file = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return report_failure(argv[1], 1);
    const int socket = connect_to_loopback();
    if (socket < 0)
        return 1;
    if (!send_file(socket, file))
        return report_failure("exchange", 1);
    end_connection(socket);
    close(file);
    return 0;
}
