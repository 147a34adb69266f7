// How long a word is shown, and which of its characters is the focus
// letter. The man page's "PACING" section states the same rule.
#pragma once

#include <cstddef>
#include <cstdint>

// The step of the keys that change the speed.
constexpr std::uint64_t SPEED_STEP = 20;

struct word_shape {
    std::size_t characters; // as a reader counts them: a base character and its marks are one
    bool ends_sentence;
    bool ends_clause;
    bool without_spaces; // of a script written without spaces: a phrase, timed by its characters
};

// The character after the first third of the word, counted from 0.
constexpr std::size_t focus_character(std::size_t characters)
{
    return characters / 3;
}

// The showing time in microseconds of a word of `shape` at `words_per_minute`.
std::uint64_t showing_time_us(const word_shape& shape, std::uint64_t words_per_minute);
