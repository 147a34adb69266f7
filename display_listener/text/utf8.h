// The listener's one UTF-8 decoder.
#pragma once

#include <cstddef>

// The length of the UTF-8 sequence `bytes` starts with and its code point,
// or 0 when it is invalid: a stray or impossible byte, a sequence cut short,
// overlong, a surrogate, or beyond U+10FFFF. ASCII is a sequence of one.
std::size_t decode_utf8(const unsigned char* bytes, std::size_t size, char32_t& code_point);

// The same over text, where an invalid byte stands for itself, alone.
char32_t decode_text_utf8(const char* text, std::size_t size, std::size_t& length);
