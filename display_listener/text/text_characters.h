// A word's text cut into the characters a reader sees: a base character
// with its combining marks, variation selectors, emoji modifiers and the
// parts a zero-width joiner joins to it is one character, as is an escape
// (\xHH) of one byte. The rules come from ICU where the listener has it (built
// in, or the system's own library), from small built-in tables otherwise.
#pragma once

#include "text/safe_text.h"

#include <cstddef>

// The most bytes of a word cut into characters: a display gets longer words
// in pieces of this size (WORD_PIECE_SIZE).
constexpr std::size_t MOST_WORD_BYTES = 1024;

// The columns an escape (\xHH) takes on a terminal.
constexpr std::size_t ESCAPE_COLUMNS = 4;

struct text_character {
    std::size_t raw;     // where it starts in the word's bytes
    std::size_t first;   // where it starts in the text
    std::size_t columns; // on a terminal
    char32_t base;       // its first code point; 0 for an escape
};

// A word's text in one form, NUL-terminated, and its characters;
// characters[count] marks the end (raw: the word's size, first: the text's).
struct character_text {
    char text[safe_text_capacity(MOST_WORD_BYTES) + 8];
    std::size_t size;
    text_character characters[MOST_WORD_BYTES + 1];
    std::size_t count;
};

// Writes the text of the word's first MOST_WORD_BYTES bytes in `form` and
// cuts it into characters. A mark with no character before it gets a dotted
// circle to sit on in the reader form.
void make_character_text(const unsigned char* bytes, std::size_t size, text_form form, character_text& shaped);

// Cuts a text already made (of any form) into at most `most` characters;
// their count. characters[count] marks the end. Used where only the text
// is at hand: its escapes count as four characters.
std::size_t split_text(const char* text, std::size_t size, text_character* characters, std::size_t most);

std::size_t columns_between(const text_character* characters, std::size_t first, std::size_t end);

// The columns a text already made takes on a terminal.
std::size_t text_columns(const char* text);

enum class pause_kind { none, clause, sentence };

// The pause a mark at a word's end asks for (closing marks passed by).
pause_kind pause_after(char32_t code_point);

// Closing brackets and quotes, which may follow a word's last mark.
bool is_closing_mark(char32_t code_point);

// Whether the character is of a script written without spaces between
// words: Han, Hiragana, Katakana, Thai, Lao, Khmer, Myanmar.
bool is_written_without_spaces(char32_t code_point);

// The order in which a terminal that does no bidi of its own must be given
// the `count` characters of `text` (cut by split_text or make_character_text)
// for them to read as they should: order[place] is the character drawn at
// that place from the left. Right to left where the first strong character
// is, by Unicode's bidi algorithm where ICU is at hand.
void visual_order(const char* text, const text_character* characters, std::size_t count, std::size_t* order);

// Whether the first strong character of the text is of a right-to-left script.
bool starts_right_to_left(const character_text& shaped);
