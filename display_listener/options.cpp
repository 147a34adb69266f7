#include "options.h"

#include "listener_platform.h"
#include "report.h"

#include <cstring>

namespace {

constexpr std::uint64_t MAX_REPLY_BYTES = 65536;
constexpr std::uint64_t MAX_PACE_MS = std::uint64_t {3600} * 1000;
constexpr std::uint64_t MAX_WORD_COUNT = 0xFFFFFFFFu;
constexpr std::uint64_t DEFAULT_WORDS_PER_MINUTE = 300;

constexpr char USAGE[] =
    "usage: display_listener [--bind ADDR] [--once] [--quiet] [--screen] [--wpm N] [--pace MS]\n"
    "                        [--reply-bytes R] [--split-reply] [--close-after N] [--reset-after N]\n"
    "                        [--record FILE] [--help]\n"
    "Shows the words wordfeed sends to TCP port 32767, one client at a time.\n"
    "  --bind ADDR        listen on the IPv4 address ADDR (default 127.0.0.1)\n"
    "  --once             serve one client, then exit\n"
    "  --quiet            show no words; the report lines stay\n"
    "  --screen           show each word alone, full-screen, at its reading pace\n"
    "  --wpm N            the screen's pace: N words a minute (60 to 1500, default 300)\n"
    "  --pace MS          wait MS milliseconds (0 to 3600000) before each answer\n"
    "  --delay MS         the same as --pace\n"
    "  --reply-bytes R    answer each word with R bytes (1 to 65536, default 1)\n"
    "  --split-reply      send each answer in two parts, about 20 ms apart\n"
    "  --close-after N    answer N words, then shut down the sending side\n"
    "  --reset-after N    answer N words, then reset the connection at the next\n"
    "  --record FILE      append every byte received, raw, to FILE\n"
    "  --help, -h         print this text and exit\n";

struct number_option {
    const char* name;
    std::uint64_t min;
    std::uint64_t max;
    const char* what; // "a number of WHAT from MIN to MAX"
    std::uint64_t listener_options::*field;
};

constexpr number_option NUMBER_OPTIONS[] = {
    {"--pace", 0, MAX_PACE_MS, "milliseconds", &listener_options::pace_ms},
    {"--delay", 0, MAX_PACE_MS, "milliseconds", &listener_options::pace_ms},
    {"--wpm", MIN_WORDS_PER_MINUTE, MAX_WORDS_PER_MINUTE, "words a minute", &listener_options::words_per_minute},
    {"--reply-bytes", 1, MAX_REPLY_BYTES, "bytes", &listener_options::reply_bytes},
    {"--close-after", 0, MAX_WORD_COUNT, "words", &listener_options::close_after},
    {"--reset-after", 0, MAX_WORD_COUNT, "words", &listener_options::reset_after},
};

bool is(const char* argument, const char* name)
{
    return std::strcmp(argument, name) == 0;
}

bool parse_number(const char* text, std::uint64_t min, std::uint64_t max, std::uint64_t& value)
{
    if (*text == '\0')
        return false;
    std::uint64_t result = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        std::uint64_t digit_value = static_cast<std::uint64_t>(*digit - '0');
        if (result > (max - digit_value) / 10)
            return false;
        result = result * 10 + digit_value;
    }
    if (result < min)
        return false;
    value = result;
    return true;
}

void set_default_options(listener_options& options)
{
    options.bind_address = 0;
    parse_ipv4("127.0.0.1", options.bind_address);
    options.once = false;
    options.quiet = false;
    options.screen = false;
    options.pace_ms = 0;
    options.words_per_minute = DEFAULT_WORDS_PER_MINUTE;
    options.reply_bytes = 1;
    options.split_reply = false;
    options.close_after = NEVER;
    options.reset_after = NEVER;
    options.record_path = nullptr;
}

const number_option* find_number_option(const char* name)
{
    for (const number_option& option : NUMBER_OPTIONS)
        if (is(name, option.name))
            return &option;
    return nullptr;
}

bool set_flag(const char* name, listener_options& options)
{
    if (is(name, "--once"))
        options.once = true;
    else if (is(name, "--quiet"))
        options.quiet = true;
    else if (is(name, "--screen"))
        options.screen = true;
    else if (is(name, "--split-reply"))
        options.split_reply = true;
    else
        return false;
    return true;
}

bool set_number(const number_option& option, const char* value, listener_options& options)
{
    if (parse_number(value, option.min, option.max, options.*option.field))
        return true;
    report("display_listener: %s: '%s' is not a number of %s from %llu to %llu", option.name, value, option.what,
           static_cast<unsigned long long>(option.min), static_cast<unsigned long long>(option.max));
    return false;
}

bool set_text(const char* name, const char* value, listener_options& options)
{
    if (is(name, "--bind")) {
        if (parse_ipv4(value, options.bind_address))
            return true;
        report("display_listener: --bind: '%s' is not a dotted IPv4 address", value);
        return false;
    }
    if (*value == '\0') {
        report("display_listener: --record: the file name is empty");
        return false;
    }
    options.record_path = value;
    return true;
}

bool takes_text(const char* name)
{
    return is(name, "--bind") || is(name, "--record");
}

} // namespace

parse_result parse_options(int argc, char** argv, listener_options& options)
{
    set_default_options(options);
    for (int index = 1; index < argc; ++index) {
        const char* name = argv[index];
        if (is(name, "--help") || is(name, "-h"))
            return parse_result::help;
        if (set_flag(name, options))
            continue;
        const number_option* number = find_number_option(name);
        if (number == nullptr && !takes_text(name)) {
            report("display_listener: %s: no such option", name);
            return parse_result::invalid;
        }
        if (index + 1 == argc) {
            report("display_listener: %s: needs a value", name);
            return parse_result::invalid;
        }
        const char* value = argv[++index];
        bool valid = number != nullptr ? set_number(*number, value, options) : set_text(name, value, options);
        if (!valid)
            return parse_result::invalid;
    }
    return parse_result::run;
}

void write_usage(int fd)
{
    write_all(fd, USAGE, sizeof USAGE - 1);
}
