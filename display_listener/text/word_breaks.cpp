/*
 * Splits a word into parts where it holds a script written without spaces, and leaves it whole
 * otherwise. break_into_words first scans for such a script, then runs ICU's shared word iterator
 * over the bytes. look_at sums up what lies between two breaks, and add_piece either starts a new
 * part with it or lets it join a neighbour. Only the parts' ends are kept, each part starting
 * where the one before ends. When ICU is absent or fails, the answer is one whole part.
 */
#include "text/word_breaks.h"

#include "text/icu_calls.h"
#include "text/utf8.h"

#include <cstdint>

namespace {

std::size_t whole(std::size_t size, std::size_t (&ends)[MOST_WORD_BREAKS])
{
    ends[0] = size;
    return 1;
}

} // namespace

#if WORDFEED_ICU_HEADERS
namespace {

// The code point at `at`, or 0 for a byte of no valid character; its length.
char32_t code_point_at(const unsigned char* bytes, std::size_t size, std::size_t at, std::size_t& length)
{
    char32_t code_point = 0;
    length = decode_utf8(bytes + at, size - at, code_point);
    if (length > 0)
        return code_point;
    // One byte is stepped over, so the loops that add this length get past an invalid byte.
    length = 1;
    return 0;
}

// A failed script look-up counts as no, which leaves the character to be treated like Latin.
bool written_without_spaces(const icu_calls& calls, char32_t code_point)
{
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = calls.script_of(static_cast<UChar32>(code_point), &status);
    return succeeded(status) && (script == USCRIPT_HAN || script == USCRIPT_HIRAGANA ||
                                 script == USCRIPT_KATAKANA || script == USCRIPT_THAI || script == USCRIPT_LAO ||
                                 script == USCRIPT_KHMER || script == USCRIPT_MYANMAR);
}

// What a piece between two of the iterator's breaks holds.
struct piece {
    std::size_t end;
    bool without_spaces; // a character of such a script
    bool marks_only;     // no letter, digit or ideograph: punctuation, symbols, bytes
    bool opening;        // opening brackets and quotes only
};

piece look_at(const icu_calls& calls, const unsigned char* bytes, std::size_t first, std::size_t end,
              std::int32_t status)
{
    // ICU gives a status below UBRK_WORD_NONE_LIMIT to what is no word, such as punctuation.
    // `opening` starts true and is lost at the first character that does not open.
    piece looked {end, false, status < UBRK_WORD_NONE_LIMIT, true};
    for (std::size_t at = first, length = 1; at < end; at += length) {
        // `end` is passed as the size, so decoding cannot read past the piece.
        char32_t code_point = code_point_at(bytes, end, at, length);
        looked.without_spaces =
            looked.without_spaces || (code_point != 0 && written_without_spaces(calls, code_point));
        // An invalid byte is given the control type, so it never counts as an opening mark.
        std::int8_t type = code_point == 0 ? std::int8_t {U_CONTROL_CHAR}
                                           : calls.character_type(static_cast<UChar32>(code_point));
        looked.opening = looked.opening && (type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION);
    }
    return looked;
}

bool holds_script_without_spaces(const icu_calls& calls, const unsigned char* bytes, std::size_t size)
{
    for (std::size_t at = 0, length = 1; at < size; at += length) {
        // Every one of those scripts lies beyond U+0DFF: three bytes or four.
        if (bytes[at] < 0xE0) {
            // Set again because the last turn may have left a length of 3 or 4, which would skip
            // bytes.
            length = 1;
            continue;
        }
        char32_t code_point = code_point_at(bytes, size, at, length);
        if (code_point != 0 && written_without_spaces(calls, code_point))
            return true;
    }
    return false;
}

// The parts built piece by piece.
struct parts_made {
    std::size_t (&ends)[MOST_WORD_BREAKS];
    std::size_t count;
    bool last_without_spaces;
    bool carrying; // an opening mark waits for the part after it
};

// Takes the pieces in text order. For a Han word of two characters followed by two more in ASCII
// brackets, the ends go like this: the first word ends a part at 6, the opening bracket changes
// nothing, the second word ends a new part at 13 and so takes the bracket in, and the closing
// bracket moves that end to 14.
void add_piece(parts_made& parts, const piece& next)
{
    if (next.marks_only) {
        // Nothing is recorded: the next part to be ended covers these bytes, as it starts at the
        // last end stored.
        if (parts.count == 0 || next.opening) {
            parts.carrying = true;
            return;
        }
        parts.ends[parts.count - 1] = next.end;
        return;
    }
    // Two neighbours join only when neither has a script without spaces, so "a-b" before a Han
    // character stays one part.
    bool joins_latin = parts.count > 0 && !next.without_spaces && !parts.last_without_spaces;
    // Once the array is full, the last part grows to take in the rest.
    if (joins_latin || parts.count == MOST_WORD_BREAKS) {
        parts.ends[parts.count - 1] = next.end;
        return;
    }
    parts.ends[parts.count++] = next.end;
    parts.last_without_spaces = next.without_spaces;
    parts.carrying = false;
}

} // namespace

std::size_t break_into_words(const unsigned char* bytes, std::size_t size, std::size_t (&ends)[MOST_WORD_BREAKS])
{
    const icu_calls* calls = icu_at_hand();
    if (calls == nullptr || !holds_script_without_spaces(*calls, bytes, size))
        return whole(size, ends);
    UBreakIterator* breaks = shared_breaks(*calls, UBRK_WORD);
    UText holder = UTEXT_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    UText* text = calls->open_utf8_text(&holder, reinterpret_cast<const char*>(bytes),
                                        static_cast<std::int64_t>(size), &status);
    // The iterator is shared and may still hold an earlier text, so this word's must be set before
    // the first break is asked for.
    if (breaks != nullptr && succeeded(status))
        calls->set_break_text(breaks, text, &status);
    parts_made parts {ends, 0, false, false};
    if (breaks != nullptr && succeeded(status)) {
        std::size_t first = static_cast<std::size_t>(calls->first_break(breaks));
        // Over UTF-8 text the breaks are byte offsets, so they serve directly as ends in `bytes`.
        for (std::int32_t end = calls->next_break(breaks); end != UBRK_DONE; end = calls->next_break(breaks)) {
            auto end_at = static_cast<std::size_t>(end);
            // The status belongs to the break just returned, so it is read before the loop asks
            // for the next.
            add_piece(parts, look_at(*calls, bytes, first, end_at, calls->break_status(breaks)));
            first = end_at;
        }
    }
    if (text != nullptr)
        calls->close_text(text);
    // Reached when no iterator or text could be had, and also when the pieces were marks alone.
    if (parts.count == 0)
        return whole(size, ends);
    // An opening mark at the very end has not moved the last end: a part ending at 6 before a
    // final bracket is stretched to 7 here, so no byte is lost.
    ends[parts.count - 1] = size;
    return parts.count;
}
#else
std::size_t break_into_words(const unsigned char*, std::size_t size, std::size_t (&ends)[MOST_WORD_BREAKS])
{
    return whole(size, ends);
}
#endif
