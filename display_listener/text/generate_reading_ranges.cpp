// Writes reading_ranges.h, the ranges the built-in tables take from ICU's
// character properties: run it where ICU is built in whenever ICU moves to
// a newer Unicode, and commit what it writes.
//     generate_reading_ranges > display_listener/text/reading_ranges.h
#include "text/character_rules.h"

#include <unicode/uchar.h>

#include <cstdio>

namespace {

constexpr UChar32 LAST_CODE_POINT = 0x10FFFF;

// Prints the code points that have `property` as sorted ranges, eight a line.
template <typename property>
void print_ranges(const char* name, const char* about, property has)
{
    std::printf("\n// %s\nconstexpr code_point_range %s[] = {", about, name);
    std::size_t printed = 0;
    for (UChar32 first = 0; first <= LAST_CODE_POINT; ++first) {
        if (!has(first))
            continue;
        UChar32 last = first;
        while (last < LAST_CODE_POINT && has(last + 1))
            ++last;
        std::printf("%s{0x%04X, 0x%04X},", printed % 6 == 0 ? "\n    " : " ", static_cast<unsigned>(first),
                    static_cast<unsigned>(last));
        ++printed;
        first = last;
    }
    std::printf("\n};\n");
}

} // namespace

int main()
{
    const icu_calls* calls = icu_at_hand();
    if (calls == nullptr)
        return 1;
    std::printf("// Made by generate_reading_ranges from ICU %s (Unicode %s): do not edit.\n"
                "#pragma once\n\n#include \"text/code_point_ranges.h\"\n",
                U_ICU_VERSION, U_UNICODE_VERSION);
    print_ranges("SENTENCE_ENDS", "Marks that end a sentence.",
                 [calls](UChar32 at) { return icu_pause_after(*calls, at) == pause_kind::sentence; });
    print_ranges("CLAUSE_ENDS", "Marks that end a clause.",
                 [calls](UChar32 at) { return icu_pause_after(*calls, at) == pause_kind::clause; });
    print_ranges("CLOSING_MARKS", "Closing brackets and quotes, passed by to find a word's last mark.",
                 [calls](UChar32 at) { return icu_is_closing_mark(*calls, at); });
    print_ranges("WITHOUT_SPACES", "Letters of the scripts written without spaces between words.",
                 [calls](UChar32 at) { return icu_written_without_spaces(*calls, at); });
    return 0;
}
