/*
 * Gathers the ICU functions the text rules call into one table, and keeps the ICU objects they
 * share. With ICU linked in, the table is filled when compiling; otherwise each function is looked
 * up by name in the system's library. Break iterators and the bidi object are opened on first use
 * and lent to callers from statics, so a text set on one replaces the text before it. Without
 * ICU's headers, only the name of the built-in tables remains.
 */
#include "text/icu_calls.h"

#include "platform/listener_platform.h"

#include <cstdio>

#if WORDFEED_ICU_HEADERS
namespace {

char rules_name[32];

#if WORDFEED_ICU_LINKED
// Filled by position, so the entries must keep the order of the fields in icu_calls.
const icu_calls LINKED = {
    utext_openUTF8,      utext_close,        ubrk_open,    ubrk_setUText,   ubrk_first,
    ubrk_next,           ubrk_getRuleStatus, u_charType,   u_charDirection, u_getIntPropertyValue,
    u_hasBinaryProperty, uscript_getScript,  u_getVersion, ubidi_openSized, ubidi_setPara,
    ubidi_getLevelAt,
};

const icu_calls* find_icu()
{
    return &LINKED;
}
#else
icu_calls found;

template <typename call>
bool find_call(call& slot, const char* name)
{
    library_function function = system_unicode_function(name);
    // The system's library exports the C API under these very names and types.
    slot = reinterpret_cast<call>(function);
    return function != nullptr;
}

const icu_calls* find_icu()
{
    // A single & does not short-circuit, so every slot is looked up; one missing function makes
    // the whole table null, and callers need not test single slots.
    bool all =
        find_call(found.open_utf8_text, "utext_openUTF8") & find_call(found.close_text, "utext_close") &
        find_call(found.open_breaks, "ubrk_open") & find_call(found.set_break_text, "ubrk_setUText") &
        find_call(found.first_break, "ubrk_first") & find_call(found.next_break, "ubrk_next") &
        find_call(found.break_status, "ubrk_getRuleStatus") & find_call(found.character_type, "u_charType") &
        find_call(found.character_direction, "u_charDirection") &
        find_call(found.property_value, "u_getIntPropertyValue") &
        find_call(found.has_property, "u_hasBinaryProperty") & find_call(found.script_of, "uscript_getScript") &
        find_call(found.library_version, "u_getVersion") & find_call(found.open_bidi, "ubidi_openSized") &
        find_call(found.set_bidi_text, "ubidi_setPara") & find_call(found.bidi_level, "ubidi_getLevelAt");
    return all ? &found : nullptr;
}
#endif

} // namespace

const icu_calls* icu_at_hand()
{
    // The search runs once, and a null result is kept as well.
    static const icu_calls* const calls = find_icu();
    return calls;
}

namespace {

UBreakIterator* open_once(const icu_calls& calls, UBreakIterator*& breaks, UBreakIteratorType kind,
                          const char* locale)
{
    if (breaks == nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        breaks = calls.open_breaks(kind, locale, nullptr, 0, &status);
        // A failed opening leaves the slot null, so the next call tries again.
        if (!succeeded(status))
            breaks = nullptr;
    }
    return breaks;
}

} // namespace

UBreakIterator* shared_breaks(const icu_calls& calls, UBreakIteratorType kind)
{
    static UBreakIterator* opened[UBRK_SENTENCE + 1] {};
    // The kind is the index into the slots, so one outside them is turned away first.
    if (kind < 0 || kind > UBRK_SENTENCE)
        return nullptr;
    return open_once(calls, opened[kind], kind, "");
}

// `most` counts only in the call that opens the object; later calls get that same capacity.
UBiDi* shared_bidi(const icu_calls& calls, std::int32_t most)
{
    static UBiDi* opened = nullptr;
    if (opened == nullptr) {
        UErrorCode status = U_ZERO_ERROR;
        opened = calls.open_bidi(most, 0, &status);
        if (!succeeded(status))
            opened = nullptr;
    }
    return opened;
}

UBreakIterator* shared_phrase_breaks(const icu_calls& calls)
{
    static UBreakIterator* opened = nullptr;
    return open_once(calls, opened, UBRK_LINE, "ja@lw=phrase");
}

const char* text_rules_name()
{
    const icu_calls* calls = icu_at_hand();
    if (calls == nullptr)
        return "built-in tables";
    if (rules_name[0] == '\0') {
        UVersionInfo version {};
        calls->library_version(version);
        // Only the major number is shown: version 74.2 gives "ICU 74".
        static_cast<void>(std::snprintf(rules_name, sizeof rules_name, "ICU %u", unsigned {version[0]}));
    }
    return rules_name;
}
#else
const char* text_rules_name()
{
    return "built-in tables";
}
#endif
