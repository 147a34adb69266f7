#include "display/showing_time.h"

namespace {

constexpr std::uint64_t HALF_INTERVALS_A_MINUTE_US = std::uint64_t {30} * 1000 * 1000;
constexpr std::size_t LONG_WORD = 8;
constexpr std::size_t VERY_LONG_WORD = 12;
// A part of a script written without spaces is shown an interval for
// every so many characters, and at least one.
constexpr std::size_t PHRASE_CHARACTERS_AN_INTERVAL = 3;

std::uint64_t phrase_halves_us(std::size_t characters)
{
    std::size_t counted = characters > PHRASE_CHARACTERS_AN_INTERVAL ? characters : PHRASE_CHARACTERS_AN_INTERVAL;
    return 2 * counted * HALF_INTERVALS_A_MINUTE_US / PHRASE_CHARACTERS_AN_INTERVAL;
}

} // namespace

// In half intervals (an interval being a minute over the speed): two for
// every word, two more at a sentence's end or one at a clause's, one more
// for a word of 9 to 12 characters, two for a longer one. A phrase of a
// script written without spaces gets an interval for every three of its
// characters but the marks at its end, one at least, in place of the two
// and the long word's, so that the rate of characters holds.
std::uint64_t showing_time_us(const word_shape& shape, std::uint64_t words_per_minute)
{
    std::uint64_t halves = 0;
    if (shape.ends_sentence)
        halves += 2;
    else if (shape.ends_clause)
        halves += 1;
    if (shape.without_spaces)
        return (halves * HALF_INTERVALS_A_MINUTE_US + phrase_halves_us(shape.characters)) / words_per_minute;
    halves += 2;
    if (shape.characters > VERY_LONG_WORD)
        halves += 2;
    else if (shape.characters > LONG_WORD)
        halves += 1;
    return halves * HALF_INTERVALS_A_MINUTE_US / words_per_minute;
}
