// One file's words, read as text, for the word exchange to send.
//
// One reader serves every file of the run: open, then next_word until it
// reports false, then close, which leaves it ready for the next name
// whatever happened. Its buffers live as long as the reader, so no file and
// no word allocates anything.
#pragma once

#include "text_input.h"

#include <cstddef>

inline constexpr std::size_t WORD_BUFFER_SIZE = 1000; // 999 word bytes and the NUL

struct word_reader {
    text_input input;
    bool failed = false;
    char word_buffer[WORD_BUFFER_SIZE] = {};
};

// Opens the named file for reading. On failure writes "can't open the file
// to be read from", marks the reader failed and returns false.
bool open(word_reader& reader, const char* file_name);

// Stores the next word of the file in reader.word_buffer and returns true;
// a word longer than 999 bytes comes in pieces of 999 bytes. Returns false,
// leaving word_buffer as it was, when the file holds no further word or the
// reader is failed.
bool next_word(word_reader& reader);

// Releases the file, if one is open, and clears the end and failed marks.
void close(word_reader& reader);
