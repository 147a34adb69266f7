#include "text/word_breaks.h"

#include "text/character_rules.h"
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

// The longest part joined of words: a long word's characters.
constexpr std::size_t LONGEST_PHRASE = 10;

enum class kana_class { other, kanji_or_katakana, hiragana, closing_mark };

kana_class class_of(const icu_calls& calls, char32_t code_point)
{
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = calls.script_of(static_cast<UChar32>(code_point), &status);
    if (!succeeded(status))
        return kana_class::other;
    if (script == USCRIPT_HIRAGANA)
        return kana_class::hiragana;
    return script == USCRIPT_HAN || script == USCRIPT_KATAKANA ? kana_class::kanji_or_katakana : kana_class::other;
}

// What a piece between two of the word iterator's breaks holds.
struct piece {
    std::size_t first;
    std::size_t end;
    std::size_t characters;
    bool without_spaces; // a character of such a script
    bool marks_only;     // no letter, digit or ideograph: punctuation, symbols, bytes
    bool opening;        // opening brackets and quotes only
    bool closing;        // closing brackets and quotes only
    kana_class first_class;
    kana_class last_class;
};

piece look_at(const icu_calls& calls, const unsigned char* bytes, std::size_t first, std::size_t end,
              std::int32_t status)
{
    piece looked {
        first, end, 0, false, status < UBRK_WORD_NONE_LIMIT, true, true, kana_class::other, kana_class::other};
    for (std::size_t at = first, length = 1; at < end; at += length) {
        char32_t code_point = code_point_at(bytes, end, at, length);
        ++looked.characters;
        looked.without_spaces =
            looked.without_spaces || (code_point != 0 && icu_written_without_spaces(calls, code_point));
        std::int8_t type = code_point == 0 ? std::int8_t {U_CONTROL_CHAR}
                                           : calls.character_type(static_cast<UChar32>(code_point));
        looked.opening = looked.opening && (type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION);
        looked.closing = looked.closing && (type == U_END_PUNCTUATION || type == U_FINAL_PUNCTUATION);
        looked.last_class = code_point == 0 ? kana_class::other : class_of(calls, code_point);
        if (at == first)
            looked.first_class = looked.last_class;
    }
    return looked;
}

// Whether the text holds kana, and so is Japanese, read in phrases; and
// whether it holds any script written without spaces.
struct scripts_held {
    bool without_spaces;
    bool kana;
};

scripts_held scripts_in(const icu_calls& calls, const unsigned char* bytes, std::size_t size)
{
    scripts_held held {false, false};
    for (std::size_t at = 0, length = 1; at < size; at += length) {
        // Every one of those scripts lies beyond U+0DFF: three bytes or four.
        if (bytes[at] < 0xE0) {
            length = 1;
            continue;
        }
        char32_t code_point = code_point_at(bytes, size, at, length);
        if (code_point == 0)
            continue;
        held.without_spaces = held.without_spaces || icu_written_without_spaces(calls, code_point);
        held.kana = held.kana || (code_point >= 0x3041 && code_point <= 0x30FF);
    }
    return held;
}

// Where a phrase of Japanese may end, by ICU's phrase line breaking
// (ja@lw=phrase); true at every byte where that iterator is not at hand.
struct phrase_ends {
    bool at[MOST_WORD_BYTES + 1];
};

phrase_ends phrase_cuts;

void find_phrase_ends(const icu_calls& calls, UText* text, std::size_t size)
{
    UBreakIterator* breaks = shared_phrase_breaks(calls);
    UErrorCode status = U_ZERO_ERROR;
    if (breaks != nullptr)
        calls.set_break_text(breaks, text, &status);
    bool every = breaks == nullptr || !succeeded(status);
    for (std::size_t at = 0; at <= size; ++at)
        phrase_cuts.at[at] = every;
    if (every)
        return;
    for (std::int32_t end = calls.first_break(breaks); end != UBRK_DONE; end = calls.next_break(breaks))
        if (static_cast<std::size_t>(end) <= size)
            phrase_cuts.at[end] = true;
}

// The parts built piece by piece.
struct parts_made {
    std::size_t (&ends)[MOST_WORD_BREAKS];
    std::size_t count;
    bool in_phrases; // Japanese: ICU's words joined into phrases
    bool last_without_spaces;
    bool carrying; // an opening mark waits for the part after it
    std::size_t last_characters;
    kana_class last_class;
};

// A Japanese word joins the phrase before it where ICU's phrase breaking
// sees no end between them; hiragana always join the kanji, katakana or
// closing bracket before them (the endings and particles of a content
// word, the particle after a quote), and a kanji alone the kanji after it,
// as no phrase is one kanji. A phrase grows no longer than a long word.
bool joins_phrase(const parts_made& parts, const piece& next)
{
    if (!parts.in_phrases || parts.count == 0 || !next.without_spaces || parts.carrying)
        return false;
    if (parts.last_characters + next.characters > LONGEST_PHRASE)
        return false;
    bool after_kanji = parts.last_class == kana_class::kanji_or_katakana;
    bool okurigana =
        (after_kanji || parts.last_class == kana_class::closing_mark) && next.first_class == kana_class::hiragana;
    bool lone_kanji =
        after_kanji && parts.last_characters == 1 && next.first_class == kana_class::kanji_or_katakana;
    return okurigana || lone_kanji || !phrase_cuts.at[next.first];
}

void add_piece(parts_made& parts, const piece& next)
{
    if (next.marks_only) {
        if (parts.count == 0 || next.opening) {
            parts.carrying = true;
            return;
        }
        parts.ends[parts.count - 1] = next.end;
        parts.last_class = next.closing ? kana_class::closing_mark : kana_class::other;
        return;
    }
    bool joins_latin = parts.count > 0 && !next.without_spaces && !parts.last_without_spaces;
    if (joins_latin || joins_phrase(parts, next) || parts.count == MOST_WORD_BREAKS) {
        parts.ends[parts.count - 1] = next.end;
        parts.last_characters += next.characters;
        parts.last_class = next.last_class;
        return;
    }
    parts.ends[parts.count++] = next.end;
    parts.last_without_spaces = next.without_spaces;
    parts.carrying = false;
    parts.last_characters = next.characters;
    parts.last_class = next.last_class;
}

} // namespace

std::size_t break_into_words(const unsigned char* bytes, std::size_t size, std::size_t (&ends)[MOST_WORD_BREAKS])
{
    const icu_calls* calls = icu_at_hand();
    scripts_held held = calls == nullptr ? scripts_held {false, false} : scripts_in(*calls, bytes, size);
    if (!held.without_spaces)
        return whole(size, ends);
    UBreakIterator* breaks = shared_breaks(*calls, UBRK_WORD);
    UText holder = UTEXT_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    UText* text = calls->open_utf8_text(&holder, reinterpret_cast<const char*>(bytes),
                                        static_cast<std::int64_t>(size), &status);
    parts_made parts {ends, 0, held.kana && size <= MOST_WORD_BYTES, false, false, 0, kana_class::other};
    if (parts.in_phrases && succeeded(status))
        find_phrase_ends(*calls, text, size);
    if (breaks != nullptr && succeeded(status))
        calls->set_break_text(breaks, text, &status);
    if (breaks != nullptr && succeeded(status)) {
        std::size_t first = static_cast<std::size_t>(calls->first_break(breaks));
        for (std::int32_t end = calls->next_break(breaks); end != UBRK_DONE; end = calls->next_break(breaks)) {
            auto end_at = static_cast<std::size_t>(end);
            add_piece(parts, look_at(*calls, bytes, first, end_at, calls->break_status(breaks)));
            first = end_at;
        }
    }
    if (text != nullptr)
        calls->close_text(text);
    if (parts.count == 0)
        return whole(size, ends);
    ends[parts.count - 1] = size;
    return parts.count;
}
#else
std::size_t break_into_words(const unsigned char*, std::size_t size, std::size_t (&ends)[MOST_WORD_BREAKS])
{
    return whole(size, ends);
}
#endif
