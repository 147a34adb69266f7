// Tables of code points as sorted ranges, and the look-up in them.
#pragma once

#include <algorithm>
#include <cstddef>

// The code points that join or part the characters beside them.
constexpr char32_t ZERO_WIDTH_NON_JOINER = 0x200C;
constexpr char32_t ZERO_WIDTH_JOINER = 0x200D;

struct code_point_range {
    char32_t first;
    char32_t last;
};

// True when the ranges are sorted and apart, as the look-up needs them.
template <std::size_t COUNT>
constexpr bool in_order(const code_point_range (&ranges)[COUNT])
{
    for (std::size_t index = 1; index < COUNT; ++index)
        if (ranges[index].first <= ranges[index - 1].last || ranges[index].first > ranges[index].last)
            return false;
    return true;
}

template <std::size_t COUNT>
bool is_in(const code_point_range (&ranges)[COUNT], char32_t code_point)
{
    const code_point_range* after =
        std::upper_bound(ranges, ranges + COUNT, code_point,
                         [](char32_t wanted, const code_point_range& range) { return wanted < range.first; });
    return after != ranges && code_point <= (after - 1)->last;
}
