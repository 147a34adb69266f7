/*
 * Splits a word too wide for a view into parts, times a part, and cuts a part in three round its
 * focus character. Callers give positions in the word's raw bytes; characters_within turns them
 * into character indexes, and part_end hands back a raw position from which the next part can
 * start. Fitting and cutting both place the focus with focus_within, so the character tested is
 * the one shown. No state is kept between calls: the cut text goes into the caller's buffers. The
 * entry at characters[text.count] is read as an end mark, so it must be there.
 */
#include "display/word_parts.h"

#include "display/showing_time.h"

#include <cstring>

namespace {

// The characters of `text` that start within the word's bytes [raw_first, raw_end).
void characters_within(const character_text& text, std::size_t raw_first, std::size_t raw_end, std::size_t& first,
                       std::size_t& end)
{
    first = 0;
    while (first < text.count && text.characters[first].raw < raw_first)
        ++first;
    end = first;
    while (end < text.count && text.characters[end].raw < raw_end)
        ++end;
}

// A phrase of a script written without spaces counts its characters up to
// the marks at its end.
word_shape shape_of(const character_text& text, std::size_t first, std::size_t end)
{
    word_shape shape {end - first, false, false, false};
    // Closing marks are passed over first, so that a pause mark standing before them still counts
    // as the end.
    std::size_t last = end;
    while (last > first && is_closing_mark(text.characters[last - 1].base))
        --last;
    pause_kind pause = last > first ? pause_after(text.characters[last - 1].base) : pause_kind::none;
    shape.ends_sentence = pause == pause_kind::sentence;
    shape.ends_clause = pause == pause_kind::clause;
    // One character of such a script is enough to make the whole part a phrase.
    for (std::size_t index = first; index < end && !shape.without_spaces; ++index)
        shape.without_spaces = is_written_without_spaces(text.characters[index].base);
    if (shape.without_spaces) {
        // May come to 0 when the part is all marks; showing_time_us then still gives it one
        // interval.
        std::size_t letters = last;
        while (letters > first && pause_after(text.characters[letters - 1].base) != pause_kind::none)
            --letters;
        shape.characters = letters - first;
    }
    return shape;
}

// The focus character of the characters [first, end): a third across.
std::size_t focus_within(std::size_t first, std::size_t end)
{
    return first + focus_character(end - first);
}

// The characters [first, end) fit `columns` with `focus` a third across.
bool fits_around(const character_text& text, std::size_t first, std::size_t focus, std::size_t end,
                 std::size_t columns)
{
    // With 20 columns, at most 6 lie before the focus and 14 are left for the focus and what
    // follows it.
    std::size_t focus_column = columns / 3;
    return columns_between(text.characters, first, focus) <= focus_column &&
           columns_between(text.characters, focus, end) <= columns - focus_column;
}

bool part_fits(const character_text& text, std::size_t first, std::size_t end, std::size_t columns)
{
    return fits_around(text, first, focus_within(first, end), end, columns);
}

// The last of `points` after character `first` and not past character
// `last`, as a character of `text`; `first` where there is none.
std::size_t last_point_within(const character_text& text, std::size_t first, std::size_t last,
                              const hyphen_points& points)
{
    // Searched from the back, which needs the points in ascending order.
    std::size_t point = points.count;
    while (point > 0 && points.raw[point - 1] > text.characters[last].raw)
        --point;
    if (point == 0 || points.raw[point - 1] <= text.characters[first].raw)
        return first;
    std::size_t at = last;
    while (at > first && text.characters[at].raw > points.raw[point - 1])
        --at;
    // A point that falls inside a character of this text is no place to cut, and counts as none.
    return text.characters[at].raw == points.raw[point - 1] ? at : first;
}

} // namespace

std::size_t part_end(const character_text& text, std::size_t raw_first, std::size_t columns,
                     const hyphen_points& points)
{
    std::size_t first = 0;
    std::size_t end = 0;
    characters_within(text, raw_first, text.characters[text.count].raw, first, end);
    if (columns == 0 || first == end)
        return text.characters[end].raw;
    // Taken without a fit test: a character wider than the view must still move the part forward,
    // or a caller going from part to part would never finish.
    std::size_t last = first + 1;
    while (last < end && part_fits(text, first, last + 1, columns))
        ++last;
    if (last == end)
        return text.characters[last].raw;
    // A part much shorter than the view would flash by: a cut within the
    // dictionary's syllables is the lesser harm.
    std::size_t hyphenated = last_point_within(text, first, last, points);
    // With 10 characters fitting, a point after 5 is used (2 * 5 >= 10), one after 4 is not. No
    // point gives 0, so the full width is kept.
    return 2 * (hyphenated - first) >= last - first ? text.characters[hyphenated].raw : text.characters[last].raw;
}

// The speed must not be 0, as showing_time_us divides by it. At 300 words a minute, 7 characters
// of a phrase and a sentence mark take (140 + 60) million / 300, or 666,666 microseconds.
std::uint64_t part_time_us(const character_text& text, std::size_t raw_first, std::size_t raw_end,
                           std::uint64_t words_per_minute)
{
    std::size_t first = 0;
    std::size_t end = 0;
    characters_within(text, raw_first, raw_end, first, end);
    return showing_time_us(shape_of(text, first, end), words_per_minute);
}

presented_word cut_at_focus(const character_text& text, std::size_t raw_first, std::size_t raw_end, char* parts,
                            text_character* characters)
{
    return cut_at_focus_of(text, raw_first, raw_end, raw_first, raw_end, parts, characters);
}

bool fits_with_focus_of(const character_text& text, std::size_t focus_first, std::size_t focus_end,
                        std::size_t columns)
{
    if (columns == 0)
        return true;
    std::size_t first = 0;
    std::size_t end = 0;
    characters_within(text, focus_first, focus_end, first, end);
    return fits_around(text, 0, focus_within(first, end), text.count, columns);
}

presented_word cut_at_focus_of(const character_text& text, std::size_t raw_first, std::size_t raw_end,
                               std::size_t focus_first, std::size_t focus_end, char* parts,
                               text_character* characters)
{
    std::size_t first = 0;
    std::size_t end = 0;
    characters_within(text, focus_first, focus_end, first, end);
    std::size_t focus = focus_within(first, end);
    // Reuses first and end for the whole part, so the focus has to be worked out before this.
    characters_within(text, raw_first, raw_end, first, end);
    // Borders must not descend, or the sizes below wrap round: the focus word has to lie within
    // the part. Seven characters from 0 give 0, 2, 3, 7; an empty part gives three empty texts.
    const std::size_t cuts[] = {first, focus, focus < end ? focus + 1 : end, end};
    presented_word word {};
    const char** starts[3] = {&word.before, &word.focus, &word.after};
    char* next = parts;
    text_character* next_character = characters;
    for (std::size_t part = 0; part < 3; ++part) {
        std::size_t from = text.characters[cuts[part]].first;
        std::size_t size = text.characters[cuts[part + 1]].first - from;
        std::memcpy(next, text.text + from, size);
        next[size] = '\0';
        *starts[part] = next;
        next += size + 1;
        std::size_t count = cuts[part + 1] - cuts[part];
        // Runs one past the part's characters to copy the next entry as the end mark; less `from`,
        // its `first` is the part's size, where the NUL stands.
        for (std::size_t index = 0; index <= count; ++index) {
            next_character[index] = text.characters[cuts[part] + index];
            next_character[index].first -= from;
        }
        word.characters[part] = next_character;
        word.character_counts[part] = count;
        next_character += count + 1;
    }
    return word;
}
