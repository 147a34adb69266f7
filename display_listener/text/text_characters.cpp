/*
 * Turns a word's bytes, or text already made, into displayed characters with their column widths,
 * and works out the order to draw them in. Text is first laid out as units, one per code point or
 * escape, which are then grouped into characters: directly when all are ASCII or escapes, else by
 * a rule table picked on first need. The unit and level arrays are shared by all calls, so calls
 * must not overlap; results go to the caller's storage. The order function takes characters that
 * one of the two cutting functions has made.
 */
#include "text/text_characters.h"

#include "text/character_rules.h"
#include "text/utf8.h"

#include <climits>
#include <cstring>

namespace {

constexpr char32_t DOTTED_CIRCLE = 0x25CC;
constexpr char DOTTED_CIRCLE_TEXT[] = "\u25cc";
constexpr std::size_t MOST_UNITS = sizeof(character_text::text);

// Room enough for a word: a unit stands for at least one of at most 1024 bytes, and a dotted
// circle is added only before a mark of two bytes or more.
text_unit_at units[MOST_UNITS];

// ASCII and escapes alone: every unit a character, and no rule to ask.
bool all_ascii(const text_unit_at* cut, std::size_t count)
{
    // An escape has code point 0, so it passes this test as ASCII does.
    for (std::size_t index = 0; index < count; ++index)
        if (cut[index].code_point >= 0x80)
            return false;
    return true;
}

// `used` tells how many units were consumed, here the same as the characters made, since nothing
// combines.
std::size_t cut_ascii(const text_unit_at* cut, std::size_t count, text_character* characters, std::size_t most,
                      std::size_t& used)
{
    std::size_t made = count < most ? count : most;
    used = made;
    for (std::size_t index = 0; index < made; ++index) {
        std::size_t columns = cut[index].code_point == 0 ? ESCAPE_COLUMNS : 1;
        characters[index] = {cut[index].raw, cut[index].first, columns, cut[index].code_point};
    }
    return made;
}

// A build with neither ICU nor the tables has no such rules: every
// character its own, of one column, left to right, without pause.
std::size_t cut_one_each(const char*, std::size_t, const text_unit_at* cut, std::size_t count,
                         text_character* characters, std::size_t most, std::size_t& used)
{
    return cut_ascii(cut, count, characters, most, used);
}

constexpr character_rules NO_RULES = {
    cut_one_each,
    [](char32_t) { return false; },
    [](char32_t) { return strong_direction::none; },
    [](char32_t) { return pause_kind::none; },
    [](const char*, const text_character*, std::size_t, unsigned char*) { return false; },
    [](char32_t) { return false; },
    [](char32_t) { return false; },
};

// ICU is asked first and may answer nullptr at run time, so the tables serve as fallback even in a
// build that has its headers.
const character_rules& choose_rules()
{
#if WORDFEED_ICU_HEADERS
    if (const character_rules* icu = icu_character_rules())
        return *icu;
#endif
#if WORDFEED_TEXT_TABLES
    return *table_character_rules();
#else
    return NO_RULES;
#endif
}

// The rules, chosen once: whether ICU is at hand does not change.
const character_rules& rules()
{
    static const character_rules& chosen = choose_rules();
    return chosen;
}

std::size_t cut_characters(const char* text, std::size_t size, const text_unit_at* cut, std::size_t count,
                           text_character* characters, std::size_t most, std::size_t& used)
{
    used = 0;
    if (all_ascii(cut, count))
        return cut_ascii(cut, count, characters, most, used);
    return rules().cut_characters(text, size, cut, count, characters, most, used);
}

bool is_mark(char32_t code_point)
{
    return code_point >= 0x80 && rules().is_mark(code_point);
}

strong_direction direction_of(char32_t code_point)
{
    return rules().direction(code_point);
}

unsigned char levels[MOST_UNITS];

// Without an answer from the rules every level is 0, which leaves the order as stored and clears
// what an earlier text left in the array.
void bidi_levels(const char* text, const text_character* characters, std::size_t count)
{
    if (rules().bidi_levels(text, characters, count, levels))
        return;
    for (std::size_t index = 0; index < count; ++index)
        levels[index] = 0;
}

// `end` is exclusive.
void reverse(std::size_t* order, std::size_t first, std::size_t end)
{
    for (std::size_t low = first, high = end; low + 1 < high; ++low, --high) {
        std::size_t kept = order[low];
        order[low] = order[high - 1];
        order[high - 1] = kept;
    }
}

} // namespace

// Unicode's rule L2: from the highest level down to the lowest odd one,
// every run of characters at that level or higher is reversed.
void visual_order(const char* text, const text_character* characters, std::size_t count, std::size_t* order)
{
    count = count < MOST_UNITS ? count : MOST_UNITS;
    bidi_levels(text, characters, count);
    unsigned char highest = 0;
    // Stays at UCHAR_MAX when no level is odd, so the loop below does nothing for text that is all
    // left to right.
    unsigned char lowest_odd = UCHAR_MAX;
    for (std::size_t index = 0; index < count; ++index) {
        order[index] = index;
        highest = levels[index] > highest ? levels[index] : highest;
        if ((levels[index] & 1U) != 0 && levels[index] < lowest_odd)
            lowest_odd = levels[index];
    }
    // Levels 1 1 2 2 1 give 0 1 3 2 4 after level 2 and 4 2 3 1 0 after level 1: the run at level
    // 2 reads left to right again inside the reversed text.
    for (unsigned level = highest; level >= lowest_odd && level > 0; --level) {
        for (std::size_t first = 0; first < count;) {
            // Looked up through `order`, as higher levels have already moved characters.
            if (levels[order[first]] < level) {
                ++first;
                continue;
            }
            std::size_t end = first;
            while (end < count && levels[order[end]] >= level)
                ++end;
            reverse(order, first, end);
            first = end;
        }
    }
}

// ASCII is not passed over here, as its full stop and comma are for the rules to judge.
pause_kind pause_after(char32_t code_point)
{
    return rules().pause_after(code_point);
}

bool is_closing_mark(char32_t code_point)
{
    return rules().is_closing_mark(code_point);
}

// Thai, the lowest of these scripts, starts at U+0E00, so anything below is answered without the
// rules.
bool is_written_without_spaces(char32_t code_point)
{
    return code_point >= 0x0E00 && rules().written_without_spaces(code_point);
}

// A mark with no character shown before it (first, or after an escape)
// gets a dotted circle to sit on in the reader form.
void make_character_text(const unsigned char* bytes, std::size_t size, text_form form, character_text& shaped)
{
    size = size < MOST_WORD_BYTES ? size : MOST_WORD_BYTES;
    std::size_t count = 0;
    shaped.size = 0;
    text_walk walk = start_text_walk(bytes, size, form);
    for (text_unit unit {}; next_text_unit(walk, unit);) {
        std::size_t raw = walk.at - unit.raw_size;
        // An escape's code point is 0, so a mark after it counts as having nothing to sit on; a
        // second mark in a row follows a shown one and gets no circle.
        bool after_shown = count > 0 && units[count - 1].code_point != 0;
        if (form == text_form::reader && !after_shown && is_mark(unit.code_point)) {
            // The circle shares the mark's raw offset, having no bytes of its own in the word. For
            // a word starting with U+0301 the units are {0, 0, circle} and {0, 3, U+0301}. Circle
            // and mark take five bytes, within the eight reserved for the mark's two.
            units[count++] = {raw, shaped.size, DOTTED_CIRCLE};
            std::memcpy(shaped.text + shaped.size, DOTTED_CIRCLE_TEXT, sizeof DOTTED_CIRCLE_TEXT - 1);
            shaped.size += sizeof DOTTED_CIRCLE_TEXT - 1;
        }
        units[count++] = {raw, shaped.size, unit.code_point};
        std::memcpy(shaped.text + shaped.size, unit.text, unit.size);
        shaped.size += unit.size;
    }
    shaped.text[shaped.size] = '\0';
    std::size_t used = 0;
    shaped.count =
        cut_characters(shaped.text, shaped.size, units, count, shaped.characters, MOST_WORD_BYTES, used);
    // The size is the clamped one, so the last character's raw bytes end where the text made here
    // does.
    shaped.characters[shaped.count] = {size, shaped.size, 0, 0};
}

// `characters` needs room for `most` + 1 entries, the last for the end mark. Raw and text offsets
// are equal, as the word's own bytes are not known here.
std::size_t split_text(const char* text, std::size_t size, text_character* characters, std::size_t most)
{
    std::size_t count = 0;
    std::size_t at = 0;
    while (at < size && count < MOST_UNITS) {
        std::size_t length = 1;
        units[count++] = {at, at, decode_text_utf8(text + at, size - at, length)};
        at += length;
    }
    std::size_t used = 0;
    std::size_t cut = cut_characters(text, at, units, count, characters, most, used);
    // When `most` stops the cut early, the end mark points at the first unit left out: "abc" with
    // `most` 2 ends at 2.
    std::size_t end = used < count ? units[used].first : at;
    characters[cut] = {end, end, 0, 0};
    return cut;
}

// Counts from `first` up to but not including `end`; an empty range gives 0.
std::size_t columns_between(const text_character* characters, std::size_t first, std::size_t end)
{
    std::size_t columns = 0;
    for (std::size_t index = first; index < end; ++index)
        columns += characters[index].columns;
    return columns;
}

// An escape is counted as its four ASCII characters of one column each, which agrees with
// ESCAPE_COLUMNS.
std::size_t text_columns(const char* text)
{
    // Static for its size, so it too is shared between calls.
    static text_character characters[sizeof(character_text::text) + 1];
    std::size_t count = split_text(text, std::strlen(text), characters, sizeof(character_text::text));
    return columns_between(characters, 0, count);
}

// Escapes and characters without a strong direction are passed over; a text of nothing else counts
// as left to right.
bool starts_right_to_left(const character_text& shaped)
{
    for (std::size_t index = 0; index < shaped.count; ++index) {
        char32_t base = shaped.characters[index].base;
        strong_direction direction = base == 0 ? strong_direction::none : direction_of(base);
        if (direction != strong_direction::none)
            return direction == strong_direction::right_to_left;
    }
    return false;
}
