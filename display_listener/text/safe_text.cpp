#include "text/safe_text.h"

#include "platform/listener_platform.h"
#include "text/code_point_ranges.h"
#include "text/utf8.h"

#include <clocale>
#include <cstring>

namespace {

// Unicode's format characters (general category Cf): invisible, yet able to
// reorder, join or hide the text around them. With them the line and
// paragraph separators, which some terminals take as line ends.
constexpr code_point_range HIDDEN_CHARACTERS[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

constexpr char32_t FIRST_SHOWN_ABOVE_ASCII = 0xA0; // below it: the C1 controls

bool showing_characters = false;

bool is_noncharacter(char32_t code_point)
{
    return (code_point >= 0xFDD0 && code_point <= 0xFDEF) || (code_point & 0xFFFEu) == 0xFFFEu;
}

static_assert(in_order(HIDDEN_CHARACTERS));

bool is_hidden(char32_t code_point)
{
    return is_in(HIDDEN_CHARACTERS, code_point);
}

bool is_joiner(char32_t code_point)
{
    return code_point == ZERO_WIDTH_NON_JOINER || code_point == ZERO_WIDTH_JOINER;
}

// The length of the character `bytes` starts with when it may be shown as
// itself, or 0 when its first byte is to be escaped. Its other bytes are
// continuation bytes, which are escaped in turn, so that a character that
// is not shown has every byte escaped, as an invalid sequence has.
std::size_t shown_character_length(const unsigned char* bytes, std::size_t size, char32_t& code_point)
{
    std::size_t length = decode_utf8(bytes, size, code_point);
    if (length == 0 || code_point < FIRST_SHOWN_ABOVE_ASCII || is_noncharacter(code_point) ||
        is_hidden(code_point))
        return 0;
    return length;
}

bool starts_with_shown_character(const unsigned char* bytes, std::size_t size)
{
    char32_t code_point = 0;
    return size > 0 &&
           ((bytes[0] >= 0x21 && bytes[0] <= 0x7E) || shown_character_length(bytes, size, code_point) > 0);
}

// In the reader form a joiner between two characters shown is kept: it only
// joins them, as the word's writer meant.
std::size_t kept_joiner_length(const text_walk& walk)
{
    const unsigned char* here = walk.bytes + walk.at;
    std::size_t left = walk.size - walk.at;
    char32_t code_point = 0;
    std::size_t length = decode_utf8(here, left, code_point);
    if (length == 0 || !is_joiner(code_point) || !walk.after_character)
        return 0;
    return starts_with_shown_character(here + length, left - length) ? length : 0;
}

std::size_t put_byte(unsigned char byte, char* text)
{
    static const char HEX_DIGITS[] = "0123456789abcdef";
    if (byte == '\\') {
        text[0] = '\\';
        text[1] = '\\';
        return 2;
    }
    if (byte >= 0x21 && byte <= 0x7E) {
        text[0] = static_cast<char>(byte);
        return 1;
    }
    text[0] = '\\';
    text[1] = 'x';
    text[2] = HEX_DIGITS[byte >> 4];
    text[3] = HEX_DIGITS[byte & 0x0F];
    return 4;
}

} // namespace

void set_up_safe_text()
{
    static_cast<void>(std::setlocale(LC_ALL, ""));
    showing_characters = characters_are_utf8();
}

text_walk start_text_walk(const unsigned char* bytes, std::size_t size, text_form form)
{
    return {bytes, size, 0, form, false};
}

bool next_text_unit(text_walk& walk, text_unit& unit)
{
    if (walk.at >= walk.size)
        return false;
    const unsigned char* here = walk.bytes + walk.at;
    std::size_t left = walk.size - walk.at;
    char32_t code_point = 0;
    std::size_t shown = 0;
    if (walk.form != text_form::bytes && here[0] >= 0x80) {
        shown = shown_character_length(here, left, code_point);
        if (shown == 0 && walk.form == text_form::reader)
            shown = kept_joiner_length(walk);
    }
    if (shown > 0) {
        unit.raw_size = shown;
        unit.code_point = code_point;
        unit.size = shown;
        std::memcpy(unit.text, here, shown);
    } else if (here[0] == '\\' && walk.form == text_form::reader) {
        unit = {1, U'\\', 1, {'\\'}};
    } else {
        unit.raw_size = 1;
        unit.size = put_byte(here[0], unit.text);
        unit.code_point = here[0] >= 0x21 && here[0] <= 0x7E ? here[0] : 0;
    }
    walk.at += unit.raw_size;
    walk.after_character = unit.code_point != 0 && !is_joiner(unit.code_point);
    return true;
}

std::size_t make_text(const unsigned char* bytes, std::size_t size, text_form form, char* text)
{
    std::size_t length = 0;
    text_walk walk = start_text_walk(bytes, size, form);
    for (text_unit unit {}; next_text_unit(walk, unit); length += unit.size)
        std::memcpy(text + length, unit.text, unit.size);
    text[length] = '\0';
    return length;
}

std::size_t make_safe_text(const unsigned char* bytes, std::size_t size, char* text)
{
    return make_text(bytes, size, showing_characters ? text_form::logged : text_form::bytes, text);
}

text_form terminal_text_form()
{
    return showing_characters ? text_form::reader : text_form::bytes;
}
