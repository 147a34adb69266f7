// Text a peer sent, made safe to show: nothing it holds can reach a
// terminal or a page as a control sequence.
#pragma once

#include <cstddef>

// The most bytes the safe text of `size` bytes can take, its NUL included.
constexpr std::size_t safe_text_capacity(std::size_t size)
{
    return size * 4 + 1;
}

// Sets the program's locale from the environment and chooses how text is
// shown: as characters where the locale's characters are UTF-8, as bytes
// otherwise. Called once, before anything is shown.
void set_up_safe_text();

// Writes the safe text of `bytes` to `text`, which holds at least
// safe_text_capacity(size) bytes, NUL-terminates it and returns its length.
// The backslash stands as \\ and every byte that is not shown as itself as
// \xHH. Bytes 0x21 to 0x7E are always shown. In a UTF-8 locale so is every
// character of valid UTF-8 from U+00A0 on, except the invisible format
// characters (bidirectional controls, zero widths, soft hyphen...), the line
// and paragraph separators, noncharacters and surrogates, whose every byte
// is escaped, as is every byte of an invalid or overlong sequence.
std::size_t make_safe_text(const unsigned char* bytes, std::size_t size, char* text);

// The forms a word's text takes. The logged form is make_safe_text's. The
// reader form, for the screen and the page, is always UTF-8 and shows what
// a reader reads: a backslash stands for itself, and a zero-width joiner or
// non-joiner between two characters shown (inside an emoji family, a
// Persian or an Indic word) is kept; everything else is escaped as in the
// logged form. The bytes form escapes every byte above ASCII and doubles
// the backslash: the logged form outside a UTF-8 locale.
enum class text_form { logged, reader, bytes };

// One unit of a text: a character shown as itself, or one byte escaped.
struct text_unit {
    std::size_t raw_size; // the bytes of the word it stands for
    char32_t code_point;  // the character shown; 0 for an escape
    std::size_t size;     // of `text`
    char text[4];
};

// A walk over a word's bytes, unit by unit.
struct text_walk {
    const unsigned char* bytes;
    std::size_t size;
    std::size_t at;
    text_form form;
    bool after_character; // the unit before is a character shown, not a joiner
};

text_walk start_text_walk(const unsigned char* bytes, std::size_t size, text_form form);
// False at the word's end.
bool next_text_unit(text_walk& walk, text_unit& unit);

// make_safe_text's contract, in any form.
std::size_t make_text(const unsigned char* bytes, std::size_t size, text_form form, char* text);

// The form for a text shown on this terminal: the reader form where the
// locale's characters are UTF-8, the bytes form otherwise.
text_form terminal_text_form();
