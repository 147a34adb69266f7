#include "text_input.h"

#include <array>
#include <cstring>

namespace {

constexpr char CTRL_Z = 0x1A;

// What each byte value is to the reader. Word bytes are 0, so that copying a
// word tests each byte once for both its end and a NUL within it.
enum byte_kind : unsigned char { WORD_BYTE, WHITESPACE, NUL_BYTE };

constexpr std::array<unsigned char, 256> BYTE_KINDS = [] {
    std::array<unsigned char, 256> kinds {};
    for (const char byte : {' ', '\t', '\n', '\v', '\f', '\r'})
        kinds[static_cast<unsigned char>(byte)] = WHITESPACE;
    kinds[0] = NUL_BYTE;
    return kinds;
}();

bool is_whitespace(char byte)
{
    return BYTE_KINDS[static_cast<unsigned char>(byte)] == WHITESPACE;
}

// Reads the next chunk. Returns false, and marks the end, when the data has
// ended, been cut by a Ctrl-Z, or the read failed: a read error ends the data
// silently. Callers stop at the first false, so the end is never met twice.
bool refill(text_input& input)
{
    if (input.cut) {
        input.ended = true;
        return false;
    }
    const long count = read_file(input.source, input.chunk, READ_CHUNK_SIZE);
    if (count <= 0) {
        input.ended = true;
        return false;
    }
    input.position = 0;
    input.length = static_cast<std::size_t>(count);
    if (const void* stop = std::memchr(input.chunk, CTRL_Z, input.length)) {
        input.length = static_cast<std::size_t>(static_cast<const char*>(stop) - input.chunk);
        input.cut = true;
        if (input.length == 0) {
            input.ended = true;
            return false;
        }
    }
    return true;
}

// Skips whitespace up to the next word byte. Returns false at the end.
//
// Text mode folds a CR LF pair into LF. Both are whitespace, so the pair and
// a lone LF end a word alike and are skipped alike: the fold can change no
// word, and no CR has to be held back at a chunk's end to find its partner.
bool skip_whitespace(text_input& input)
{
    for (;;) {
        while (input.position < input.length) {
            if (!is_whitespace(input.chunk[input.position]))
                return true;
            ++input.position;
        }
        if (!refill(input))
            return false;
    }
}

} // namespace

void text_input_start(text_input& input, file_number source)
{
    input.source = source;
    input.position = 0;
    input.length = 0;
    input.cut = false;
    input.ended = false;
}

bool read_text_word(text_input& input, char* buffer, std::size_t capacity)
{
    if (input.ended || !skip_whitespace(input))
        return false;
    const std::size_t limit = capacity - 1;
    std::size_t stored = 0;
    std::size_t before_nul = capacity;
    while (stored < limit) {
        if (input.position == input.length && !refill(input))
            break; // the data ended right after the word: it is complete
        const char* run = input.chunk + input.position;
        char* copy = buffer + stored;
        std::size_t room = input.length - input.position;
        if (room > limit - stored)
            room = limit - stored;
        std::size_t taken = 0;
        for (; taken < room; ++taken) {
            const auto byte = static_cast<unsigned char>(run[taken]);
            const unsigned char kind = BYTE_KINDS[byte];
            if (kind != WORD_BYTE) {
                if (kind == WHITESPACE)
                    break;
                if (stored + taken < before_nul)
                    before_nul = stored + taken;
            }
            copy[taken] = static_cast<char>(byte);
        }
        stored += taken;
        input.position += taken;
        if (taken < room)
            break; // a whitespace byte ends the word; the next read skips it
    }
    buffer[stored] = '\0';
    input.word_length = stored < before_nul ? stored : before_nul;
    return true;
}
