// The few calls of ICU's C API the text rules make, in one table: filled at
// link time where ICU is built in, at run time where the system has it as a
// library of its own (Windows 10 1903 and later), and not at all where
// there is none, so that the listener falls back on its built-in tables.
#pragma once

#if WORDFEED_ICU_HEADERS
#include <cstdint>
#include <unicode/ubidi.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utext.h>
#include <unicode/uversion.h>

struct icu_calls {
    decltype(&utext_openUTF8) open_utf8_text;
    decltype(&utext_close) close_text;
    decltype(&ubrk_open) open_breaks;
    decltype(&ubrk_setUText) set_break_text;
    decltype(&ubrk_first) first_break;
    decltype(&ubrk_next) next_break;
    decltype(&ubrk_getRuleStatus) break_status;
    decltype(&u_charType) character_type;
    decltype(&u_charDirection) character_direction;
    decltype(&u_getIntPropertyValue) property_value;
    decltype(&u_hasBinaryProperty) has_property;
    decltype(&uscript_getScript) script_of;
    decltype(&u_getVersion) library_version;
    decltype(&ubidi_openSized) open_bidi;
    decltype(&ubidi_setPara) set_bidi_text;
    decltype(&ubidi_getLevelAt) bidi_level;
};

// U_SUCCESS as a bool.
constexpr bool succeeded(UErrorCode status)
{
    return status <= U_ZERO_ERROR;
}

// The table, or nullptr where no ICU is at hand. Looked for once.
const icu_calls* icu_at_hand();

// The iterator of `kind` (UBRK_CHARACTER, UBRK_WORD) for any text, one for
// the listener's life: opening one costs far more than setting its text.
// nullptr where it cannot be opened.
UBreakIterator* shared_breaks(const icu_calls& calls, UBreakIteratorType kind);

// The bidi object for a text of at most `most` UTF-16 units, one for the
// listener's life; nullptr where it cannot be opened.
UBiDi* shared_bidi(const icu_calls& calls, std::int32_t most);

// The line break iterator that breaks Japanese between phrases
// (ja@lw=phrase, ICU 72 on), kept as shared_breaks keeps its own.
UBreakIterator* shared_phrase_breaks(const icu_calls& calls);
#endif

// What serves this build's text rules, for --version: "ICU 72", or
// "built-in tables".
const char* text_rules_name();
