/*
 * Checks the rate-limited reporting by catching its lines in a vector instead of letting them go
 * out. The fixture empties the vector and installs the catching sink before each test, then puts
 * the standard error sink back. Times are passed in as plain numbers, so no test waits.
 */
#include "report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_written;

void keep_line(const char* line)
{
    // Copies the text, so the checks do not depend on the caller's buffer lasting.
    lines_written.emplace_back(line);
}

struct limited_report : testing::Test {
    void SetUp() override
    {
        lines_written.clear();
        set_report_sink(keep_line);
    }
    void TearDown() override
    {
        set_report_sink(report_to_standard_error);
    }
};

TEST_F(limited_report, writes_one_line_a_second_and_counts_the_rest_on_the_next)
{
    report_limit limit;
    constexpr std::uint64_t start = 5'000'000;
    // Steps of 1000 up to REPORT_LIMIT_US make 1000 calls: the first is written, the other 999
    // only counted.
    for (std::uint64_t at = start; at < start + REPORT_LIMIT_US; at += 1000)
        report_limited(limit, at, "refused %d", 1);
    report_limited(limit, start + REPORT_LIMIT_US, "refused %d", 2);
    // Nothing was held back since the last line, so no count is added.
    report_limited(limit, start + 3 * REPORT_LIMIT_US, "refused %d", 3);

    ASSERT_EQ(lines_written.size(), 3U);
    EXPECT_EQ(lines_written[0], "refused 1");
    EXPECT_EQ(lines_written[1], "refused 2 (999 more like it left out)");
    EXPECT_EQ(lines_written[2], "refused 3");
}

TEST_F(limited_report, kinds_are_limited_apart)
{
    report_limit one;
    report_limit other;
    // Time 0 must still let a fresh limit's first line through.
    report_limited(one, 0, "one");
    report_limited(other, 0, "other");
    report_limited(one, 1, "one again");
    EXPECT_EQ(lines_written, (std::vector<std::string> {"one", "other"}));
}

TEST_F(limited_report, a_line_cut_short_keeps_its_count)
{
    report_limit limit;
    report_limited(limit, 0, "first");
    report_limited(limit, 1, "left out");
    const std::string long_text(2 * REPORT_LINE_SIZE, 'x');
    // The text alone overfills the line, so it must give way to the count at the end.
    report_limited(limit, REPORT_LIMIT_US, "%s", long_text.c_str());
    ASSERT_EQ(lines_written.size(), 2U);
    EXPECT_LT(lines_written[1].size(), REPORT_LINE_SIZE);
    EXPECT_TRUE(lines_written[1].ends_with(" (1 more like it left out)")) << lines_written[1];
}

} // namespace
