// The fields the listener's command line fills for the views and the
// connection loop, read straight from parse_options; and a view of the
// test's own, which brings its options, usage and pace through its row
// alone.
#include "options.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "views/view_table.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

// Runs parse_options on the arguments after the program's name.
parse_result parse(const std::vector<std::string>& arguments, const view_table& views, listener_options& options)
{
    std::vector<char*> argv {const_cast<char*>("display_listener")};
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    return parse_options(static_cast<int>(argv.size()), argv.data(), views, options);
}

std::string trace_of(const std::vector<std::string>& arguments)
{
    std::string trace;
    for (const std::string& argument : arguments)
        trace += argument + " ";
    return trace;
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
        SCOPED_TRACE(trace_of(expected.arguments));
        reported.clear();
        listener_options options {};
        ASSERT_EQ(parse(expected.arguments, LISTENER_VIEWS, options), parse_result::run) << reported;
        EXPECT_EQ(address_text(options.bind_address, 0), expected.bind);
        EXPECT_EQ(options.web ? address_text(options.web_address, options.web_port) : "", expected.web);
        EXPECT_EQ(options.yield_after_s, expected.yield_after_s);
        EXPECT_EQ(options.words_per_minute, expected.words_per_minute);
        EXPECT_EQ(reported, "");
    }
    set_report_sink(report_to_standard_error);
}

// What write_usage writes, read back through a pipe.
std::string usage_of(const view_table& views)
{
    int ends[2];
    if (pipe(ends) != 0)
        return "";
    write_usage(ends[1], views);
    close(ends[1]);
    std::string usage;
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;)
        usage.append(buffer, static_cast<std::size_t>(got));
    close(ends[0]);
    return usage;
}

// A view the listener does not have: its flag chooses it, its file means
// nothing without it, and it paces the words. Its settings are its own.
struct sample_settings {
    bool chosen;
    std::string file;
};

sample_settings sample;

constexpr view_option SAMPLE_OPTIONS[] = {
    {"--sample", false, nullptr},
    {"--sample-file", true, "only --sample writes a file"},
};

bool set_sample_option(const view_option& option, const char* value, listener_options&)
{
    if (value == nullptr) {
        sample.chosen = true;
        return true;
    }
    if (*value == '\0') {
        report("display_listener: %s: the file name is empty", option.name);
        return false;
    }
    sample.file = value;
    return true;
}

bool sample_chosen(const listener_options&)
{
    return sample.chosen;
}

// Its rule once all options are read: it stands alone.
bool sample_fits(const listener_options& options)
{
    if (!sample.chosen || !options.once)
        return true;
    report("display_listener: --sample: never with --once");
    return false;
}

constexpr view_row SAMPLE_VIEW = {
    .synopsis = " [--sample [--sample-file FILE]]",
    .lines = "  --sample           show the words on the sample view\n",
    .section = "The sample view's section.\n",
    .options = SAMPLE_OPTIONS,
    .option_count = 2,
    .set = set_sample_option,
    .fit = sample_fits,
    .chosen = sample_chosen,
    .paces_words = true,
    .pace_name = "--sample",
    .covers_the_terminal = false,
    .open = nullptr,
};

bool never_chosen(const listener_options&)
{
    return false;
}

bool set_nothing(const view_option&, const char*, listener_options&)
{
    return true;
}

// A paced view the test never chooses, named `pace_name` where --wpm is
// refused; `options` are those it brings.
constexpr view_row unchosen_view(const char* pace_name, const view_option* options, std::size_t option_count)
{
    return {.synopsis = "",
            .lines = "",
            .section = "",
            .options = options,
            .option_count = option_count,
            .set = set_nothing,
            .fit = nullptr,
            .chosen = never_chosen,
            .paces_words = true,
            .pace_name = pace_name,
            .covers_the_terminal = false,
            .open = nullptr};
}

// More paced views, named where --wpm is refused, and one that is not.
constexpr view_option UNNAMED_OPTIONS[] = {{"--unnamed", false, nullptr}};
constexpr view_row SECOND_VIEW = unchosen_view("--second", nullptr, 0);
constexpr view_row THIRD_VIEW = unchosen_view("--third", nullptr, 0);
constexpr view_row UNNAMED_VIEW = unchosen_view(nullptr, UNNAMED_OPTIONS, 1);

constexpr const view_row* SAMPLE_ROWS[] = {&SAMPLE_VIEW};
constexpr view_table SAMPLE_TABLE = {SAMPLE_ROWS, 1};
constexpr const view_row* PACED_ROWS[] = {&SAMPLE_VIEW, &UNNAMED_VIEW, &SECOND_VIEW, &THIRD_VIEW};
constexpr view_table PACED_TABLE = {PACED_ROWS, 4};

struct sample_case {
    std::vector<std::string> arguments;
    const view_table* views;
    std::string reported; // "" where the arguments are taken
    bool chosen;
    std::string file;
};

TEST(listener_options, a_view_brings_its_options_and_their_rules_through_its_row_alone)
{
    const sample_case cases[] = {
        {{"--sample"}, &SAMPLE_TABLE, "", true, ""},
        {{"--sample-file=notes", "--sample", "--wpm", "100"}, &SAMPLE_TABLE, "", true, "notes"},
        {{"--sample-file", "notes"}, &SAMPLE_TABLE, "--sample-file: only --sample writes a file", false, "notes"},
        {{"--sample-file="}, &SAMPLE_TABLE, "--sample-file: the file name is empty", false, ""},
        {{"--sample-file"}, &SAMPLE_TABLE, "--sample-file: needs a value", false, ""},
        {{"--sample=yes"}, &SAMPLE_TABLE, "--sample: takes no value", false, ""},
        {{"--sample", "--once"}, &SAMPLE_TABLE, "--sample: never with --once", true, ""},
        {{"--wpm", "100"}, &SAMPLE_TABLE, "--wpm: only --sample shows words at a pace", false, ""},
        {{"--wpm", "100"},
         &PACED_TABLE,
         "--wpm: only --sample, --second or --third shows words at a pace",
         false,
         ""},
        // The listener's own views are rows too: without theirs, their options are none.
        {{"--screen"}, &SAMPLE_TABLE, "--screen: no such option", false, ""},
        {{"--web", "8327"}, &SAMPLE_TABLE, "--web: no such option", false, ""},
        {{"--publish", "nats://127.0.0.1:4222"}, &SAMPLE_TABLE, "--publish: no such option", false, ""},
    };
    set_report_sink(keep_report);
    for (const sample_case& expected : cases) {
        SCOPED_TRACE(trace_of(expected.arguments));
        reported.clear();
        sample = {};
        listener_options options {};
        const parse_result result = parse(expected.arguments, *expected.views, options);
        EXPECT_EQ(result, expected.reported.empty() ? parse_result::run : parse_result::invalid);
        EXPECT_EQ(reported, expected.reported.empty() ? "" : "display_listener: " + expected.reported + "\n");
        EXPECT_EQ(sample.chosen, expected.chosen);
        EXPECT_EQ(sample.file, expected.file);
    }
    set_report_sink(report_to_standard_error);
}

// The row's usage stands where the views' parts go: after the common
// options of the synopsis, after the first option lines, and at the end.
TEST(listener_options, the_usage_shows_each_row_in_its_place)
{
    const std::string usage = usage_of(SAMPLE_TABLE);
    EXPECT_EQ(
        usage.rfind("usage: display_listener [--bind ADDR] [--once] [--quiet] [--sample [--sample-file FILE]] "
                    "[--wpm N]\n",
                    0),
        0u)
        << usage;
    EXPECT_NE(usage.find("show no words; the report lines stay\n"
                         "  --sample           show the words on the sample view\n"
                         "  --wpm N "),
              std::string::npos)
        << usage;
    EXPECT_TRUE(usage.ends_with("print this text and exit\nThe sample view's section.\n")) << usage;
}

// Each option a row of the listener brings is explained in the usage,
// where the build offers the view.
TEST(listener_options, the_usage_explains_every_option_of_the_views)
{
    const std::string usage = usage_of(LISTENER_VIEWS);
    for (std::size_t row = 0; row < LISTENER_VIEWS.count; ++row) {
        const view_row& view = *LISTENER_VIEWS.rows[row];
        if (*view.lines == '\0' && *view.section == '\0')
            continue;
        const std::string own = std::string(view.lines) + view.section;
        const std::string lines = "\n" + own;
        if (own.find("not in this build") != std::string::npos)
            continue;
        for (std::size_t index = 0; index < view.option_count; ++index) {
            const std::string name = view.options[index].name;
            EXPECT_NE(lines.find("\n  " + name + " "), std::string::npos) << name << " is not explained";
            EXPECT_NE(usage.find(own), std::string::npos) << name;
        }
    }
}

} // namespace
