/*
 * Decodes one UTF-8 sequence at a time, strictly in decode_utf8 and with a fallback for bad bytes
 * in decode_text_utf8. The lead byte sets the length and the lowest code point allowed, and the
 * finished value is checked against the limits.
 */
#include "text/utf8.h"

namespace {

constexpr char32_t LAST_CODE_POINT = 0x10FFFF;
constexpr char32_t FIRST_SURROGATE = 0xD800;
constexpr char32_t LAST_SURROGATE = 0xDFFF;

} // namespace

std::size_t decode_utf8(const unsigned char* bytes, std::size_t size, char32_t& code_point)
{
    // Read before `size` is looked at, so there must be at least one byte.
    const unsigned char lead = bytes[0];
    std::size_t length = 0;
    char32_t lowest = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
        code_point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        code_point = lead & 0x07u;
    } else {
        return 0;
    }
    if (length > size)
        return 0;
    for (std::size_t index = 1; index < length; ++index) {
        if ((bytes[index] & 0xC0u) != 0x80u)
            return 0;
        // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = (code_point << 6) | (bytes[index] & 0x3Fu);
    }
    // Catches what the lead byte lets through: E0 80 80 gives 0, below 0x800; ED A0 80 gives the
    // surrogate 0xD800; F4 90 80 80 gives 0x110000.
    if (code_point < lowest || code_point > LAST_CODE_POINT ||
        (code_point >= FIRST_SURROGATE && code_point <= LAST_SURROGATE))
        return 0;
    return length;
}

char32_t decode_text_utf8(const char* text, std::size_t size, std::size_t& length)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    char32_t code_point = 0;
    length = decode_utf8(bytes, size, code_point);
    if (length > 0)
        return code_point;
    // A length of 1 keeps a caller's loop moving past the bad byte.
    length = 1;
    return bytes[0];
}
