// The built-in tables' pauses, closing marks and scripts written without
// spaces are the ones ICU's properties give, for every code point: the
// table was made from them and must be made again when ICU moves on.
#include "text/character_rules.h"
#include "text/reading_ranges.h"

#include <gtest/gtest.h>

namespace {

#if WORDFEED_ICU_LINKED
pause_kind pause_in_tables(char32_t code_point)
{
    if (is_in(SENTENCE_ENDS, code_point))
        return pause_kind::sentence;
    return is_in(CLAUSE_ENDS, code_point) ? pause_kind::clause : pause_kind::none;
}

TEST(reading_ranges, hold_what_icu_says_of_every_code_point)
{
    const icu_calls* calls = icu_at_hand();
    ASSERT_NE(calls, nullptr);
    std::size_t differ = 0;
    for (char32_t code_point = 0; code_point <= 0x10FFFF && differ < 10; ++code_point) {
        bool same = pause_in_tables(code_point) == icu_pause_after(*calls, code_point) &&
                    is_in(CLOSING_MARKS, code_point) == icu_is_closing_mark(*calls, code_point) &&
                    is_in(WITHOUT_SPACES, code_point) == icu_written_without_spaces(*calls, code_point);
        if (!same) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(code_point)
                          << ": run generate_reading_ranges again";
            ++differ;
        }
    }
}
#else
TEST(reading_ranges, hold_what_icu_says_of_every_code_point)
{
    GTEST_SKIP() << "built without ICU: nothing to compare the tables with";
}
#endif

} // namespace
