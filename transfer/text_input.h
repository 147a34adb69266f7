// Words from a byte source read as text, the one set of reading rules shared
// by the console and the word reader.
//
// The source is read in chunks of at most READ_CHUNK_SIZE bytes into the
// input's own buffer. Its first Ctrl-Z byte ends the data for good. A word is
// a run of bytes other than the six whitespace bytes (space, tab, LF, VT, FF,
// CR); every other value, NUL and 0x80-0xFF included, is a word byte.
#pragma once

#include "../platform/file_io.h"

#include <cstddef>

inline constexpr std::size_t READ_CHUNK_SIZE = 512;

struct text_input {
    file_number source = NO_FILE;
    char chunk[READ_CHUNK_SIZE] = {};
    std::size_t position = 0;
    std::size_t length = 0;
    bool cut = false;            // a Ctrl-Z stood in the chunk: nothing more is read
    bool ended = false;          // the end of the data was met
    std::size_t word_length = 0; // the last word's bytes before its first NUL: what is sent
};

// Starts reading `source` afresh: nothing buffered, no end met.
void text_input_start(text_input& input, file_number source);

// Stores the next word, cut at `capacity` - 1 bytes, and its NUL in `buffer`;
// `capacity` is at least 2, so that every word yields at least one byte.
// A longer word's remaining bytes stay in the input and come back as the
// next word. Returns false, leaving `buffer` as it was, once the data holds
// no further word; from then on it returns false at once without reading.
bool read_text_word(text_input& input, char* buffer, std::size_t capacity);
