// The fields the listener's command line fills for the views and the
// connection loop, read straight from parse_options.
#include "options.h"
#include "platform/listener_platform.h"
#include "report.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Gathers the lines passed to the report sink. It is emptied before each case, so a failed parse
// prints only its own lines.
std::string reported;

void keep_report(const char* line)
{
    reported += line;
    reported += '\n';
}

std::string address_text(std::uint32_t address, std::uint16_t port)
{
    char name[PEER_NAME_SIZE];
    format_ipv4(address, port, name);
    return name;
}

struct parsed_case {
    std::vector<std::string> arguments;
    std::string bind;
    std::string web; // ADDR:PORT, or empty without the web view
    std::uint64_t yield_after_s;
    std::uint64_t words_per_minute;
};

TEST(listener_options, fill_the_fields_the_views_and_the_connection_loop_read)
{
    const parsed_case cases[] = {
        {{}, "127.0.0.1:0", "", 30, 300},
        {{"--web", "8327"}, "127.0.0.1:0", "127.0.0.1:8327", 30, 300},
        {{"--web=0.0.0.0:65535", "--wpm=1500"}, "127.0.0.1:0", "0.0.0.0:65535", 30, 1500},
        {{"--web", "0.0.0.0:1", "--web", "1"}, "127.0.0.1:0", "127.0.0.1:1", 30, 300},
        {{"--bind=127.0.0.2", "--yield-after=1"}, "127.0.0.2:0", "", 1, 300},
        {{"--yield-after", "86400", "--screen", "--wpm", "60"}, "127.0.0.1:0", "", 86400, 60},
    };
    set_report_sink(keep_report);
    for (const parsed_case& expected : cases) {
        std::vector<char*> argv {const_cast<char*>("display_listener")};
        std::string trace;
        for (const std::string& argument : expected.arguments) {
            // The pointers borrow from the case's own strings, which outlive the call. No null
            // pointer ends the array, so the count passed with it is its only bound.
            argv.push_back(const_cast<char*>(argument.c_str()));
            trace += argument + " ";
        }
        SCOPED_TRACE(trace);
        reported.clear();
        // Fresh for each case, so that no value carries over from the row before.
        listener_options options {};
        ASSERT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), options), parse_result::run)
            << reported;
        // The port here is a constant 0, which is why each expected bind ends in ":0".
        EXPECT_EQ(address_text(options.bind_address, 0), expected.bind);
        EXPECT_EQ(options.web ? address_text(options.web_address, options.web_port) : "", expected.web);
        EXPECT_EQ(options.yield_after_s, expected.yield_after_s);
        EXPECT_EQ(options.words_per_minute, expected.words_per_minute);
        EXPECT_EQ(reported, "");
    }
    // Without this, keep_report would stay installed for later tests in the same process.
    set_report_sink(report_to_standard_error);
}

} // namespace
