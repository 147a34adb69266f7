// Where a word as sent holds words a reader reads apart: the scripts
// written without spaces between words (Han, Hiragana, Katakana, Thai, Lao,
// Khmer, Myanmar) are split by ICU's word break iterator, which knows their
// words from its dictionaries. A part of punctuation alone stays with the
// part before it (an opening bracket or quote with the part after it), and
// the text between such runs (Latin, digits) stays whole, as any word of a
// script written with spaces does.
#pragma once

#include <cstddef>

// The most parts a word is split into; the last takes what remains.
constexpr std::size_t MOST_WORD_BREAKS = 512;

// The end of each part of the word's bytes in `ends`, in order, the last
// being `size`; their count, 1 where the word stays whole (always where
// the listener has no ICU). A word of ASCII alone costs one look at it.
std::size_t break_into_words(const unsigned char* bytes, std::size_t size, std::size_t (&ends)[MOST_WORD_BREAKS]);
