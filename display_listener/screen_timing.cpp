#include "screen_timing.h"

#include <cwchar>

namespace {

constexpr std::uint64_t HALF_INTERVALS_A_MINUTE_US = std::uint64_t {30} * 1000 * 1000;
constexpr std::size_t LONG_WORD = 8;
constexpr std::size_t VERY_LONG_WORD = 12;

bool is_one_of(wchar_t character, const wchar_t* set)
{
    return character != L'\0' && std::wcschr(set, character) != nullptr;
}

} // namespace

bool is_closing_mark(wchar_t character)
{
    return is_one_of(character, L"\"')]}\u00bb\u201d\u2019\u300d\u300f\uff09");
}

bool is_sentence_end(wchar_t character)
{
    return is_one_of(character, L".!?\u2026\u3002\uff01\uff1f");
}

bool is_clause_end(wchar_t character)
{
    return is_one_of(character, L",;:\u2013\u2014\u3001\uff0c\uff1b\uff1a");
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
