#include "display/showing_time.h"

#include <algorithm>
#include <initializer_list>

namespace {

constexpr std::uint64_t HALF_INTERVALS_A_MINUTE_US = std::uint64_t {30} * 1000 * 1000;
constexpr std::size_t LONG_WORD = 8;
constexpr std::size_t VERY_LONG_WORD = 12;

bool is_one_of(char32_t character, std::initializer_list<char32_t> set)
{
    return std::ranges::find(set, character) != set.end();
}

} // namespace

bool is_closing_mark(char32_t character)
{
    return is_one_of(character, {U'"', U'\'', U')', U']', U'}', 0xBB, 0x201D, 0x2019, 0x300D, 0x300F, 0xFF09});
}

bool is_sentence_end(char32_t character)
{
    return is_one_of(character, {U'.', U'!', U'?', 0x2026, 0x3002, 0xFF01, 0xFF1F});
}

bool is_clause_end(char32_t character)
{
    return is_one_of(character, {U',', U';', U':', 0x2013, 0x2014, 0x3001, 0xFF0C, 0xFF1B, 0xFF1A});
}

// In half intervals (an interval being a minute over the speed): two for
// every word, two more at a sentence's end or one at a clause's, one more
// for a word of 9 to 12 characters, two for a longer one.
std::uint64_t showing_time_us(const word_shape& shape, std::uint64_t words_per_minute)
{
    std::uint64_t halves = 2;
    if (shape.ends_sentence)
        halves += 2;
    else if (shape.ends_clause)
        halves += 1;
    if (shape.characters > VERY_LONG_WORD)
        halves += 2;
    else if (shape.characters > LONG_WORD)
        halves += 1;
    return halves * HALF_INTERVALS_A_MINUTE_US / words_per_minute;
}
