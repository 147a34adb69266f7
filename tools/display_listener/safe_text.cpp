/*
 * Turns raw bytes into printable ASCII: a backslash is doubled, and bytes outside 0x21 to 0x7E,
 * space included, become \x and two hex digits. The caller must provide four characters per byte
 * plus one for the NUL.
 */
#include "safe_text.h"

std::size_t make_safe_text(const unsigned char* bytes, std::size_t size, char* text)
{
    static const char HEX_DIGITS[] = "0123456789abcdef";
    std::size_t length = 0;
    for (std::size_t index = 0; index < size; ++index) {
        unsigned char byte = bytes[index];
        if (byte == '\\') {
            text[length++] = '\\';
            text[length++] = '\\';
        } else if (byte >= 0x21 && byte <= 0x7E) {
            text[length++] = static_cast<char>(byte);
        } else {
            text[length++] = '\\';
            text[length++] = 'x';
            text[length++] = HEX_DIGITS[byte >> 4];
            text[length++] = HEX_DIGITS[byte & 0x0F];
        }
    }
    text[length] = '\0';
    return length;
}
