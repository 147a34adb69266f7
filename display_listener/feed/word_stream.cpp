// The client's stream split at each NUL into words: a word too long for
// one piece goes to the display in pieces; every byte is counted, hashed
// and recorded.
#include "feed/feed.h"
#include "report.h"

#include <cstring>

namespace {

constexpr std::uint64_t FNV_PRIME = 0x100000001b3ull;

std::uint64_t fnv1a64(std::uint64_t hash, const unsigned char* bytes, std::size_t size)
{
    for (std::size_t index = 0; index < size; ++index) {
        hash ^= bytes[index];
        hash *= FNV_PRIME;
    }
    return hash;
}

void record_chunk(const unsigned char* bytes, std::size_t size)
{
    int& record_fd = *feed.record_fd;
    if (record_fd < 0)
        return;
    if (!write_all(record_fd, bytes, size)) {
        report("record: write failed: %s; recording stopped", last_error_text());
        close_file(record_fd);
        record_fd = -1;
    }
}

void tell_answered(const client_connection& connection)
{
    if (feed.shown->word_answered != nullptr)
        feed.shown->word_answered(connection.word, connection.word_size);
}

// A full piece goes to the display only once the word goes on past it, so
// a word of exactly the piece's size is still one piece.
connection_step collect_word_bytes(client_connection& connection, const unsigned char* bytes, std::size_t size)
{
    connection.unterminated_bytes += size;
    while (size > 0) {
        if (connection.word_size == WORD_PIECE_SIZE) {
            if (present_and_hold(connection.word, connection.word_size) == connection_step::quit)
                return connection_step::quit;
            tell_answered(connection);
            connection.word_size = 0;
        }
        std::size_t room = WORD_PIECE_SIZE - connection.word_size;
        std::size_t taken = size < room ? size : room;
        std::memcpy(connection.word + connection.word_size, bytes, taken);
        connection.word_size += taken;
        bytes += taken;
        size -= taken;
    }
    return connection_step::go_on;
}

connection_step finish_word(client_connection& connection, bool more_buffered)
{
    ++connection.words;
    connection.unterminated_bytes = 0;
    if (present_and_hold(connection.word, connection.word_size) == connection_step::quit)
        return connection_step::quit;
    ++connection.words_shown;
    connection_step step = connection.answering ? answer_word(connection, more_buffered) : connection_step::go_on;
    tell_answered(connection);
    connection.word_size = 0;
    return step;
}

} // namespace

std::uint64_t count_words(const unsigned char* bytes, std::size_t size)
{
    std::uint64_t count = 0;
    for (const void* nul = std::memchr(bytes, 0, size); nul != nullptr;) {
        ++count;
        std::size_t after = static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - bytes) + 1;
        bytes += after;
        size -= after;
        nul = std::memchr(bytes, 0, size);
    }
    return count;
}

void count_received(client_connection& connection, const unsigned char* bytes, std::size_t size)
{
    record_chunk(bytes, size);
    connection.bytes += size;
    connection.hash = fnv1a64(connection.hash, bytes, size);
}

// Words of the chunk left over when the connection ends in its middle
// are counted as never shown.
connection_step take_chunk(client_connection& connection, const unsigned char* chunk, std::size_t size)
{
    count_received(connection, chunk, size);
    std::size_t start = 0;
    while (start < size) {
        const void* nul = std::memchr(chunk + start, 0, size - start);
        std::size_t end = nul ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - chunk) : size;
        connection_step step = collect_word_bytes(connection, chunk + start, end - start);
        if (step == connection_step::go_on && nul != nullptr) {
            start = end + 1;
            step = finish_word(connection, start < size);
        }
        if (step != connection_step::go_on)
            connection.words_never_shown += count_words(chunk + start, size - start);
        if (step != connection_step::go_on || nul == nullptr)
            return step;
    }
    return connection_step::go_on;
}
