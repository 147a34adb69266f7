// Text a peer sent, made safe to show: nothing it holds can reach a
// terminal as a control sequence.
#pragma once

#include <cstddef>

// The most bytes the safe text of `size` bytes can take, its NUL included.
constexpr std::size_t safe_text_capacity(std::size_t size)
{
    return size * 4 + 1;
}

// Writes the safe text of `bytes` to `text`, which holds at least
// safe_text_capacity(size) bytes, NUL-terminates it and returns its length.
// Bytes 0x21 to 0x7E stand as themselves, the backslash as \\, and every
// other byte as \xHH.
std::size_t make_safe_text(const unsigned char* bytes, std::size_t size, char* text);
