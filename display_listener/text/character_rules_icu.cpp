#include "text/character_rules.h"

#include <cstdint>

namespace {

// Zero: marks, format characters (the joiners kept) and the vowels and
// finals of a Hangul syllable spelt out; two: East Asian wide and
// full-width characters and the emoji shown as pictures, but for the
// regional indicators, which terminals give one each, a flag's pair two.
std::size_t columns_of(const icu_calls& calls, char32_t code_point)
{
    if (code_point == 0)
        return ESCAPE_COLUMNS;
    if (code_point < 0x80)
        return 1;
    auto character = static_cast<UChar32>(code_point);
    std::int8_t type = calls.character_type(character);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR)
        return 0;
    std::int32_t hangul = calls.property_value(character, UCHAR_HANGUL_SYLLABLE_TYPE);
    if (hangul == U_HST_VOWEL_JAMO || hangul == U_HST_TRAILING_JAMO)
        return 0;
    std::int32_t width = calls.property_value(character, UCHAR_EAST_ASIAN_WIDTH);
    bool wide = width == U_EA_WIDE || width == U_EA_FULLWIDTH ||
                (calls.has_property(character, UCHAR_EMOJI_PRESENTATION) != 0 &&
                 calls.has_property(character, UCHAR_REGIONAL_INDICATOR) == 0);
    return wide ? 2 : 1;
}

// The grapheme cluster boundaries of `text`, one by one; every unit starts
// a character where the iterator cannot be had.
struct cluster_walk {
    const icu_calls& calls;
    UBreakIterator* breaks;
    std::int32_t next;

    bool starts_at(std::size_t at)
    {
        if (breaks == nullptr)
            return true;
        while (next != UBRK_DONE && static_cast<std::size_t>(next) < at)
            next = calls.next_break(breaks);
        return next != UBRK_DONE && static_cast<std::size_t>(next) == at;
    }
};

} // namespace

// An escape stands apart from the characters on either side of it, though
// its four ASCII characters are one.
std::size_t icu_cut_characters(const icu_calls& calls, const char* text, std::size_t size,
                               const text_unit_at* units, std::size_t count, text_character* characters,
                               std::size_t most, std::size_t& used)
{
    UText holder = UTEXT_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    UText* opened = calls.open_utf8_text(&holder, text, static_cast<std::int64_t>(size), &status);
    cluster_walk clusters {calls, shared_breaks(calls, UBRK_CHARACTER), 0};
    if (clusters.breaks != nullptr && succeeded(status)) {
        calls.set_break_text(clusters.breaks, opened, &status);
        clusters.next = calls.first_break(clusters.breaks);
    }
    if (!succeeded(status))
        clusters.breaks = nullptr;
    std::size_t cut = 0;
    for (used = 0; used < count; ++used) {
        const std::size_t index = used;
        const text_unit_at& unit = units[index];
        bool starts =
            cut == 0 || unit.code_point == 0 || units[index - 1].code_point == 0 || clusters.starts_at(unit.first);
        if (starts) {
            if (cut == most)
                break;
            characters[cut++] = {unit.raw, unit.first, 0, unit.code_point};
        }
        characters[cut - 1].columns += columns_of(calls, unit.code_point);
    }
    if (opened != nullptr)
        calls.close_text(opened);
    return cut;
}

bool icu_is_mark(const icu_calls& calls, char32_t code_point)
{
    std::int8_t type = calls.character_type(static_cast<UChar32>(code_point));
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK;
}

strong_direction icu_direction(const icu_calls& calls, char32_t code_point)
{
    UCharDirection direction = calls.character_direction(static_cast<UChar32>(code_point));
    if (direction == U_LEFT_TO_RIGHT)
        return strong_direction::left_to_right;
    if (direction == U_RIGHT_TO_LEFT || direction == U_RIGHT_TO_LEFT_ARABIC)
        return strong_direction::right_to_left;
    return strong_direction::none;
}
