#include "text/character_rules.h"

#include "text/utf8.h"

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

// Unicode's Sentence_Terminal ends a sentence, and its other
// Terminal_Punctuation (the commas and colons of every script) a clause,
// as the dashes between clauses do, though not the hyphens. Unicode 15
// counts the Khmer khan and bariyoosan, which end Khmer sentences, and the
// ellipsis among neither; they end a sentence here.
pause_kind icu_pause_after(const icu_calls& calls, char32_t code_point)
{
    auto character = static_cast<UChar32>(code_point);
    bool sentence_mark = code_point == 0x2026 || code_point == 0x17D4 || code_point == 0x17D5;
    if (sentence_mark || calls.has_property(character, UCHAR_S_TERM) != 0)
        return pause_kind::sentence;
    if (calls.has_property(character, UCHAR_TERMINAL_PUNCTUATION) != 0 ||
        (calls.has_property(character, UCHAR_DASH) != 0 && calls.has_property(character, UCHAR_HYPHEN) == 0))
        return pause_kind::clause;
    return pause_kind::none;
}

// Closing brackets, final quotes, and the quotation marks that open and
// close alike (" and ').
bool icu_is_closing_mark(const icu_calls& calls, char32_t code_point)
{
    auto character = static_cast<UChar32>(code_point);
    std::int8_t type = calls.character_type(character);
    if (type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION)
        return true;
    return type == U_OTHER_PUNCTUATION && calls.has_property(character, UCHAR_QUOTATION_MARK) != 0;
}

bool icu_written_without_spaces(const icu_calls& calls, char32_t code_point)
{
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = calls.script_of(static_cast<UChar32>(code_point), &status);
    return succeeded(status) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA ||
                                 script == USCRIPT_KATAKANA || script == USCRIPT_THAI || script == USCRIPT_LAO ||
                                 script == USCRIPT_KHMER || script == USCRIPT_MYANMAR);
}

namespace {

constexpr std::size_t MOST_UTF16_UNITS = 2 * (MOST_WORD_BYTES + 8);

UChar utf16_text[MOST_UTF16_UNITS];
std::int32_t utf16_at[MOST_WORD_BYTES + 1];

} // namespace

// The text as UTF-16, each character's first unit noted; a character's
// level is that of its first unit.
bool icu_bidi_levels(const icu_calls& calls, const char* text, const text_character* characters, std::size_t count,
                     unsigned char* levels)
{
    UBiDi* bidi = shared_bidi(calls, static_cast<std::int32_t>(MOST_UTF16_UNITS));
    if (bidi == nullptr || count > MOST_WORD_BYTES)
        return false;
    std::int32_t units = 0;
    std::size_t end = characters[count].first;
    std::size_t index = 0;
    for (std::size_t at = 0, length = 1; at < end && units + 2 <= static_cast<std::int32_t>(MOST_UTF16_UNITS);
         at += length) {
        while (index < count && characters[index].first <= at)
            utf16_at[index++] = units;
        auto code_point = static_cast<std::uint32_t>(decode_text_utf8(text + at, end - at, length));
        if (code_point >= 0x10000) {
            utf16_text[units++] = static_cast<UChar>(0xD7C0 + (code_point >> 10));
            utf16_text[units++] = static_cast<UChar>(0xDC00 | (code_point & 0x3FF));
        } else {
            utf16_text[units++] = static_cast<UChar>(code_point);
        }
    }
    if (index < count)
        return false;
    UErrorCode status = U_ZERO_ERROR;
    calls.set_bidi_text(bidi, utf16_text, units, UBIDI_DEFAULT_LTR, nullptr, &status);
    if (!succeeded(status))
        return false;
    for (index = 0; index < count; ++index)
        levels[index] = calls.bidi_level(bidi, utf16_at[index]);
    return true;
}

namespace {

// ICU's calls as the rules take them, on the library found at the choice.
const icu_calls* chosen_calls = nullptr;

std::size_t icu_cut(const char* text, std::size_t size, const text_unit_at* units, std::size_t count,
                    text_character* characters, std::size_t most, std::size_t& used)
{
    return icu_cut_characters(*chosen_calls, text, size, units, count, characters, most, used);
}

bool icu_mark(char32_t code_point)
{
    return icu_is_mark(*chosen_calls, code_point);
}

strong_direction icu_direction_of(char32_t code_point)
{
    return icu_direction(*chosen_calls, code_point);
}

pause_kind icu_pause(char32_t code_point)
{
    return icu_pause_after(*chosen_calls, code_point);
}

bool icu_levels(const char* text, const text_character* characters, std::size_t count, unsigned char* levels)
{
    return icu_bidi_levels(*chosen_calls, text, characters, count, levels);
}

bool icu_closing(char32_t code_point)
{
    return icu_is_closing_mark(*chosen_calls, code_point);
}

bool icu_without_spaces(char32_t code_point)
{
    return icu_written_without_spaces(*chosen_calls, code_point);
}

constexpr character_rules ICU_RULES = {icu_cut,    icu_mark,    icu_direction_of,  icu_pause,
                                       icu_levels, icu_closing, icu_without_spaces};

} // namespace

const character_rules* icu_character_rules()
{
    chosen_calls = icu_at_hand();
    return chosen_calls != nullptr ? &ICU_RULES : nullptr;
}
