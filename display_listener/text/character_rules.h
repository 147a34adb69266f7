// The rules text_characters applies, from ICU or from the built-in tables:
// where a character a reader sees ends, its columns on a terminal, whether
// it is a mark that sits on the character before, its direction, the pause
// it asks for at a word's end, and whether its script is written without
// spaces.
#pragma once

#include "text/icu_calls.h"
#include "text/text_characters.h"

#include <cstddef>

// One code point of a text, or one escape (\xHH) for code_point 0.
struct text_unit_at {
    std::size_t raw;   // in the word's bytes
    std::size_t first; // in the text
    char32_t code_point;
};

enum class strong_direction { none, left_to_right, right_to_left };

// One source of the rules, as text_characters asks them; chosen once, at
// the first word: ICU where it is at hand, else the built-in tables.
struct character_rules {
    // Cuts the `count` units of `text` into at most `most` characters (an
    // escape is one of four columns) and gives their count; `used` is the
    // count of units they hold.
    std::size_t (*cut_characters)(const char* text, std::size_t size, const text_unit_at* units, std::size_t count,
                                  text_character* characters, std::size_t most, std::size_t& used);
    bool (*is_mark)(char32_t code_point);
    strong_direction (*direction)(char32_t code_point);
    pause_kind (*pause_after)(char32_t code_point);
    // The bidi embedding level of each of the `count` characters of `text`
    // (in `levels`), its paragraph's direction that of its first strong
    // character; false where the rules cannot say.
    bool (*bidi_levels)(const char* text, const text_character* characters, std::size_t count,
                        unsigned char* levels);
    bool (*is_closing_mark)(char32_t code_point);
    bool (*written_without_spaces)(char32_t code_point);
};

// ICU's rules, or nullptr where ICU is not at hand (the system's library
// missing on Windows).
const character_rules* icu_character_rules();
// The built-in tables' rules.
const character_rules* table_character_rules();

// The same calls on ICU itself, for what looks at ICU alone (the words of a
// spaceless text, the tables' generator and its test).

#if WORDFEED_ICU_HEADERS
std::size_t icu_cut_characters(const icu_calls& calls, const char* text, std::size_t size,
                               const text_unit_at* units, std::size_t count, text_character* characters,
                               std::size_t most, std::size_t& used);
bool icu_is_mark(const icu_calls& calls, char32_t code_point);
strong_direction icu_direction(const icu_calls& calls, char32_t code_point);
pause_kind icu_pause_after(const icu_calls& calls, char32_t code_point);
bool icu_bidi_levels(const icu_calls& calls, const char* text, const text_character* characters, std::size_t count,
                     unsigned char* levels);
bool icu_is_closing_mark(const icu_calls& calls, char32_t code_point);
bool icu_written_without_spaces(const icu_calls& calls, char32_t code_point);
#endif

#if WORDFEED_TEXT_TABLES
std::size_t table_cut_characters(const text_unit_at* units, std::size_t count, text_character* characters,
                                 std::size_t most, std::size_t& used);
bool table_is_mark(char32_t code_point);
strong_direction table_direction(char32_t code_point);
pause_kind table_pause_after(char32_t code_point);
void table_bidi_levels(const text_character* characters, std::size_t count, unsigned char* levels);
bool table_is_closing_mark(char32_t code_point);
bool table_written_without_spaces(char32_t code_point);
#endif
