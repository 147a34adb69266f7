// A word laid out in parts: where a part that fits a view's columns ends,
// how long a part is shown, and a part cut in three at its focus
// character. Every position is in the word's bytes, so that the texts of
// one word in each form (reader, bytes) cut alike.
#pragma once

#include "display/view.h"
#include "text/hyphenation.h"
#include "text/text_characters.h"

#include <cstddef>
#include <cstdint>

// The end, in the word's bytes, of the longest part of `text` from
// `raw_first` on that fits `columns` with its focus character a third
// across; one character at least, and the whole rest for 0 columns. Where
// more of the word follows, the part ends at the last of `points` within
// it instead, unless that would leave it under half as long.
std::size_t part_end(const character_text& text, std::size_t raw_first, std::size_t columns,
                     const hyphen_points& points);

// How long the part [raw_first, raw_end) of `text` is shown.
std::uint64_t part_time_us(const character_text& text, std::size_t raw_first, std::size_t raw_end,
                           std::uint64_t words_per_minute);

// The part's characters of `text` cut at its focus character into `parts`
// (room for the text's size and three NULs), with each part's characters
// in `characters` (room for the text's count and three end marks); the
// rest of the word left 0.
presented_word cut_at_focus(const character_text& text, std::size_t raw_first, std::size_t raw_end, char* parts,
                            text_character* characters);

// The same, where the part holds several words: its focus character is that
// of the word [focus_first, focus_end) within it.
presented_word cut_at_focus_of(const character_text& text, std::size_t raw_first, std::size_t raw_end,
                               std::size_t focus_first, std::size_t focus_end, char* parts,
                               text_character* characters);

// True where the whole of `text` fits `columns` with the focus character of
// its word [focus_first, focus_end) a third across; always for 0 columns.
bool fits_with_focus_of(const character_text& text, std::size_t focus_first, std::size_t focus_end,
                        std::size_t columns);
