// Text a peer sent, made safe to show: nothing it holds can reach a
// terminal as a control sequence.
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
