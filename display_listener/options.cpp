/*
 * Turns the command line into a listener_options, and writes the usage and version texts.
 * parse_options fills in the defaults, then takes the arguments one by one: a flag, a number from
 * a table, a text, or else an option found in the rows of the views, whose own functions set it.
 * Rules that join several options are checked only after the last argument, so the order they are
 * given in does not matter. Failures are reported where they are found and come back as false,
 * nullptr or parse_result::invalid. The rest are helpers for numbers, private files and tokens.
 */
#include "options.h"

#include "platform/listener_platform.h"
#include "report.h"

#include <cstdio>
#include <cstring>

namespace {

// The product is 3600000, the upper bound the usage text gives for --pace; the two must change
// together.
constexpr std::uint64_t MAX_PACE_MS = std::uint64_t {3600} * 1000;
constexpr std::uint64_t MAX_WORD_COUNT = 0xFFFFFFFFu;
constexpr std::uint64_t DEFAULT_WORDS_PER_MINUTE = 300;
constexpr std::uint64_t DEFAULT_YIELD_AFTER_S = 30;
constexpr std::uint64_t MAX_YIELD_AFTER_S = 86400;

// The parenthesis opened here is closed by write_version, after the name of the text rules.
constexpr char VERSION_START[] = "display_listener " DISPLAY_LISTENER_VERSION " (text rules: ";
constexpr char USAGE_HINT[] = "Try 'display_listener --help' for the options.\n";

// The usage: the views' parts (their rows) come after the common options
// of the synopsis, after the first option lines, and as sections of their
// own at the end.
constexpr char USAGE_SYNOPSIS[] = "usage: display_listener [--bind ADDR] [--once] [--quiet]";
// Starts with a space and not a line break, because it goes on in the line that the synopsis and
// the views' parts have begun.
constexpr char USAGE_SYNOPSIS_END[] =
    " [--wpm N]\n"
    "                        [--words N] [--yield-after S] [--pace MS] [--reply-bytes R] "
    "[--split-reply]\n"
    "                        [--close-after N] [--reset-after N] [--record FILE]\n"
    "                        [--language CODE] [--version] [--help]\n";
constexpr char USAGE_FIRST_LINES[] =
    "Shows the words wordfeed sends to TCP port 32767, one client at a time.\n"
    "An option's value follows it as the next argument or after '=' (--wpm=400).\n"
    "  --bind ADDR        listen on the IPv4 address ADDR (default 127.0.0.1)\n"
    "  --once             serve one client, then exit\n"
    "  --quiet            show no words; the report lines stay\n";
constexpr char USAGE_LINES[] =
    "  --wpm N            a paced view's pace: N words a minute (60 to 1500, default 300)\n"
    "  --words N          a paced view shows N words at a time (1 to 3, default 1)\n"
    "  --language CODE    split a word too wide for a view where CODE's hyphenation\n"
    "                     dictionary does (de, en-US, fr; default none: anywhere)\n"
    "  --yield-after S    while another client waits, close a client silent for S seconds\n"
    "                     (1 to 86400, default 30)\n"
    "  --pace MS          wait MS milliseconds (0 to 3600000) before each answer\n"
    "  --delay MS         the same as --pace\n"
    "  --reply-bytes R    answer each word with R bytes (1 to 65536, default 1)\n"
    "  --split-reply      send each answer in two parts, about 20 ms apart\n"
    "  --close-after N    answer N words, then shut down the sending side\n"
    "  --reset-after N    answer N words, then reset the connection at the next\n"
    "  --record FILE      append every byte received, raw, to FILE\n"
    "  --version          print the program's version and exit\n"
    "  --help, -h         print this text and exit\n";

// A number option with its range and the member it sets, so that a new one needs only a row in the
// table and its line in the usage.
struct common_number_option {
    number_option number;
    bool paced_view_only; // means nothing without a view that paces the words
};

// --pace and --delay set the same member, so the later one given wins. The bounds are inclusive,
// and the numbers in the usage text are written by hand, so a bound changed here has to be changed
// there too.
constexpr common_number_option NUMBER_OPTIONS[] = {
    {{"--pace", 0, MAX_PACE_MS, "milliseconds", &listener_options::pace_ms}, false},
    {{"--delay", 0, MAX_PACE_MS, "milliseconds", &listener_options::pace_ms}, false},
    {{"--wpm", MIN_WORDS_PER_MINUTE, MAX_WORDS_PER_MINUTE, "words a minute", &listener_options::words_per_minute},
     true},
    {{"--words", 1, MOST_WORDS_AT_A_TIME, "words", &listener_options::words_at_a_time}, true},
    {{"--yield-after", 1, MAX_YIELD_AFTER_S, "seconds", &listener_options::yield_after_s}, false},
    {{"--reply-bytes", 1, MAX_REPLY_BYTES, "bytes", &listener_options::reply_bytes}, false},
    {{"--close-after", 0, MAX_WORD_COUNT, "words", &listener_options::close_after}, false},
    {{"--reset-after", 0, MAX_WORD_COUNT, "words", &listener_options::reset_after}, false},
};

// One argument split at its first '=': "--wpm=400" names --wpm and holds
// the value 400; "--wpm" holds none (nullptr), which then comes next.
struct option_argument {
    // The whole argument, not ended at the '=': only the first name_length characters are the
    // name, which is why messages print it with %.*s.
    const char* text;
    int name_length;
    const char* value;
};

// Only an argument that starts with "--" is split, so "-h=1" stays whole and matches no name here.
// "--wpm=400" gives a name length of 5 and the value "400"; "--record=a=b" gives the value "a=b";
// "--bind=" gives an empty value, which is not the same as none.
option_argument split_argument(const char* text)
{
    const char* equals = std::strncmp(text, "--", 2) == 0 ? std::strchr(text, '=') : nullptr;
    if (equals == nullptr)
        return {text, static_cast<int>(std::strlen(text)), nullptr};
    return {text, static_cast<int>(equals - text), equals + 1};
}

// The lengths are compared first, so a shortened name such as "--rec" does not pass for
// "--record". The comparison of characters is bounded because the text may go on with '=' and a
// value.
bool is(const option_argument& argument, const char* name)
{
    return std::strlen(name) == static_cast<std::size_t>(argument.name_length) &&
           std::strncmp(argument.text, name, static_cast<std::size_t>(argument.name_length)) == 0;
}

void set_default_options(listener_options& options)
{
    options.bind_address = 0;
    parse_ipv4("127.0.0.1", options.bind_address);
    options.once = false;
    options.quiet = false;
    options.screen = false;
    options.terminal_bidi = false;
    options.web = false;
    // Copied from the default address, so bind_address must be parsed first; a --bind read later
    // changes bind_address alone.
    options.web_address = options.bind_address;
    options.web_port = 0;
    options.web_threads = 0;
    options.web_viewers = 0;
    options.pace_ms = 0;
    options.words_per_minute = DEFAULT_WORDS_PER_MINUTE;
    options.words_at_a_time = 1;
    options.yield_after_s = DEFAULT_YIELD_AFTER_S;
    options.reply_bytes = 1;
    options.split_reply = false;
    // Stands for "not asked for" here and in reset_after: 0 cannot, since both options accept it
    // as a count.
    options.close_after = NO_DEADLINE;
    options.reset_after = NO_DEADLINE;
    options.record_path = nullptr;
    options.language = "none";
    options.publish = false;
    options.publish_urls = nullptr;
    options.follow_urls = nullptr;
    options.display_name = nullptr;
    options.no_steer = false;
    options.nats_credentials_path = nullptr;
    options.nats_user_path = nullptr;
    options.nats_ca_path = nullptr;
    options.nats_user[0] = '\0';
    options.web_token[0] = '\0';
}

// The pointer returned is into the constant table, so it stays valid; nullptr means only that the
// name is not a number option, and nothing is reported.
const common_number_option* find_number_option(const option_argument& argument)
{
    for (const common_number_option& option : NUMBER_OPTIONS)
        if (is(argument, option.number.name))
            return &option;
    return nullptr;
}

// Sets the flag before anyone has looked for a value: for "--once=yes" the caller then refuses the
// argument through takes_no_value. False means the argument is some other option, not an error.
bool set_flag(const option_argument& argument, listener_options& options)
{
    if (is(argument, "--once"))
        options.once = true;
    else if (is(argument, "--quiet"))
        options.quiet = true;
    else if (is(argument, "--split-reply"))
        options.split_reply = true;
    else
        return false;
    return true;
}

// To be called only when takes_text holds. What is neither --bind nor --language is taken for
// --record without a test, so a new text option needs its own branch before that part as well as
// its name in takes_text. The language and the path are kept as pointers, not copied, so the
// argument strings must outlive the options.
bool set_text(const option_argument& argument, const char* value, listener_options& options)
{
    if (is(argument, "--bind")) {
        if (parse_ipv4(value, options.bind_address))
            return true;
        report("display_listener: --bind: '%s' is not a dotted IPv4 address", value);
        return false;
    }
    if (is(argument, "--language")) {
        options.language = value; // its dictionary is looked for at start
        return true;
    }
    // Reached by "--record=" or by an empty next argument; both give a value that is there but
    // names no file.
    if (*value == '\0') {
        report("display_listener: --record: the file name is empty");
        return false;
    }
    options.record_path = value;
    return true;
}

bool takes_text(const option_argument& argument)
{
    return is(argument, "--bind") || is(argument, "--record") || is(argument, "--language");
}

// One of a view's options, found in its row.
struct view_option_found {
    // The row's place in the table, kept beside the option because it leads both to the row's set
    // function and to its slot in needs_its_view.
    std::size_t row;
    const view_option* option;
};

// The first match in table order wins, so a name used by two views would reach only the earlier
// one.
bool find_view_option(const view_table& views, const option_argument& argument, view_option_found& found)
{
    for (std::size_t row = 0; row < views.count; ++row)
        for (std::size_t index = 0; index < views.rows[row]->option_count; ++index)
            if (is(argument, views.rows[row]->options[index].name)) {
                found = {row, &views.rows[row]->options[index]};
                return true;
            }
    return false;
}

bool takes_no_value(const option_argument& argument)
{
    if (argument.value == nullptr)
        return true;
    report("display_listener: %.*s: takes no value", argument.name_length, argument.text);
    return false;
}

// Reads the value of the option at argv[index]: after its '=', or the
// next argument, which `index` then moves on to.
const char* take_value(const option_argument& argument, int argc, char** argv, int& index)
{
    if (argument.value != nullptr)
        return argument.value;
    // The next argument is taken whatever it looks like: "--record --once" records to a file named
    // "--once". Moving index on keeps the loop in parse_options from reading the value as an
    // option.
    if (index + 1 == argc) {
        report("display_listener: %s: needs a value", argument.text);
        return nullptr;
    }
    return argv[++index];
}

// What the views' options ask once all are read, in the table's order: an
// option that means nothing without its view (the last one given of each
// view named), then the view's own rule.
bool view_options_fit(const view_table& views, const view_option* const* needs_its_view,
                      const listener_options& options)
{
    for (std::size_t row = 0; row < views.count; ++row) {
        const view_row& view = *views.rows[row];
        // The slot holds an option only if one was given that needs this view, so "--quiet" alone
        // never fails here.
        if (needs_its_view[row] != nullptr && !view.chosen(options)) {
            report("display_listener: %s: %s", needs_its_view[row]->name, needs_its_view[row]->without_the_view);
            return false;
        }
        if (view.fit != nullptr && !view.fit(options))
            return false;
    }
    return true;
}

// Asks the rows rather than naming views, so a new view that paces words is counted once its row
// says so.
bool is_paced_view_chosen(const view_table& views, const listener_options& options)
{
    for (std::size_t row = 0; row < views.count; ++row)
        if (views.rows[row]->paces_words && views.rows[row]->chosen(options))
            return true;
    return false;
}

// "--wpm: only --screen or --web shows words at a pace", the views named
// as their rows name them.
void report_no_paced_view(const view_table& views, const char* option)
{
    const char* named[MOST_VIEWS] {};
    std::size_t count = 0;
    // A row that paces words but has no pace_name is left out of the message, though
    // is_paced_view_chosen still counts it.
    for (std::size_t row = 0; row < views.count && count < MOST_VIEWS; ++row)
        if (views.rows[row]->paces_words && views.rows[row]->pace_name != nullptr)
            named[count++] = views.rows[row]->pace_name;
    constexpr std::size_t MOST_NAMES_CHARACTERS = 128;
    char names[MOST_NAMES_CHARACTERS] = "";
    std::size_t length = 0;
    for (std::size_t index = 0; index < count && length < sizeof names; ++index) {
        // Nothing goes before the first name, " or " before the last and ", " before those
        // between: three names read "a, b or c", two read "a or b".
        const char* between = index == 0 ? "" : index + 1 == count ? " or " : ", ";
        const int written = std::snprintf(names + length, sizeof names - length, "%s%s", between, named[index]);
        // snprintf returns the length the text would have had, so a cut name can take length past
        // the array. The loop's condition then stops it before sizeof names - length could wrap
        // round to a huge size.
        length += written > 0 ? static_cast<std::size_t>(written) : 0;
    }
    report("display_listener: %s: only %s shows words at a pace", option, names);
}

// A view's option at argv[index]: its value taken where it has one, then
// set through its row; `needs_its_view` keeps it where it means nothing
// without its view.
bool set_view_option(const view_table& views, const view_option_found& found, const option_argument& argument,
                     int argc, char** argv, int& index, const view_option** needs_its_view,
                     listener_options& options)
{
    // Stays nullptr for an option that takes no value, and the row's set function is given it so.
    const char* value = nullptr;
    if (!found.option->takes_value) {
        if (!takes_no_value(argument))
            return false;
    } else if ((value = take_value(argument, argc, argv, index)) == nullptr) {
        return false;
    }
    if (!views.rows[found.row]->set(*found.option, value, options))
        return false;
    // Noted only after the value was accepted; a later option of the same view takes the slot
    // over.
    if (found.option->without_the_view != nullptr)
        needs_its_view[found.row] = found.option;
    return true;
}

void write_text(int fd, const char* text)
{
    write_all(fd, text, std::strlen(text));
}

} // namespace

// Results other than run leave the options partly filled, so they are for use only after run. The
// table may have at most MOST_VIEWS rows, since needs_its_view is indexed by row.
parse_result parse_options(int argc, char** argv, const view_table& views, listener_options& options)
{
    set_default_options(options);
    const char* paced_view_option = nullptr;
    const view_option* needs_its_view[MOST_VIEWS] = {};
    for (int index = 1; index < argc; ++index) {
        const option_argument argument = split_argument(argv[index]);
        // Ends the reading at once: arguments after --help are not looked at, while a wrong one
        // before it has already returned invalid. "--help=x" is invalid too.
        if (is(argument, "--help") || is(argument, "-h"))
            return takes_no_value(argument) ? parse_result::help : parse_result::invalid;
        if (is(argument, "--version"))
            return takes_no_value(argument) ? parse_result::version : parse_result::invalid;
        if (set_flag(argument, options)) {
            if (!takes_no_value(argument))
                return parse_result::invalid;
            continue;
        }
        view_option_found found {};
        // The common options are looked up before the views' own, so a view option with the same
        // name as one of them would never be reached.
        const common_number_option* number = find_number_option(argument);
        if (number == nullptr && !takes_text(argument)) {
            if (!find_view_option(views, argument, found)) {
                report("display_listener: %.*s: no such option", argument.name_length, argument.text);
                return parse_result::invalid;
            }
            if (!set_view_option(views, found, argument, argc, argv, index, needs_its_view, options))
                return parse_result::invalid;
            continue;
        }
        const char* value = take_value(argument, argc, argv, index);
        if (value == nullptr)
            return parse_result::invalid;
        bool valid =
            number != nullptr ? set_number(number->number, value, options) : set_text(argument, value, options);
        if (!valid)
            return parse_result::invalid;
        // Only remembered here, since the view that paces the words may be chosen by a later
        // argument: "--wpm 400 --screen" has to work as well as the other order. The last such
        // option is the one named in the message.
        if (number != nullptr && number->paced_view_only)
            paced_view_option = number->number.name;
    }
    if (!view_options_fit(views, needs_its_view, options))
        return parse_result::invalid;
    if (paced_view_option != nullptr && !is_paced_view_chosen(views, options)) {
        report_no_paced_view(views, paced_view_option);
        return parse_result::invalid;
    }
    return parse_result::run;
}

// Goes through the rows three times, once for each place their text belongs. Each part is measured
// with strlen, so a view with nothing to add needs an empty string there, not nullptr.
void write_usage(int fd, const view_table& views)
{
    write_text(fd, USAGE_SYNOPSIS);
    for (std::size_t row = 0; row < views.count; ++row)
        write_text(fd, views.rows[row]->synopsis);
    write_text(fd, USAGE_SYNOPSIS_END);
    write_text(fd, USAGE_FIRST_LINES);
    for (std::size_t row = 0; row < views.count; ++row)
        write_text(fd, views.rows[row]->lines);
    write_text(fd, USAGE_LINES);
    for (std::size_t row = 0; row < views.count; ++row)
        write_text(fd, views.rows[row]->section);
}

void write_usage_hint(int fd)
{
    // The size of the array counts its closing NUL, which must not be written out.
    write_all(fd, USAGE_HINT, sizeof USAGE_HINT - 1);
}

// Takes decimal digits only: no sign, space or unit, though leading zeros pass ("007" is 7).
// `value` is written only on success, so a refused number leaves the option as it was.
bool parse_number(const char* text, std::uint64_t min, std::uint64_t max, std::uint64_t& value)
{
    if (*text == '\0')
        return false;
    std::uint64_t result = 0;
    for (const char* digit = text; *digit != '\0'; ++digit) {
        if (*digit < '0' || *digit > '9')
            return false;
        std::uint64_t digit_value = static_cast<std::uint64_t>(*digit - '0');
        // Checked before the multiplication, so result can neither pass max nor overflow. With max
        // 1500, "1501" reaches 150 and then digit 1: 150 > (1500 - 1) / 10 = 149, refused; for
        // "1500" the last test is 150 > 150, accepted. The first half keeps max - digit_value from
        // wrapping when max is below the digit, as with 5 against a max of 3.
        if (digit_value > max || result > (max - digit_value) / 10)
            return false;
        result = result * 10 + digit_value;
    }
    if (result < min)
        return false;
    value = result;
    return true;
}

bool set_number(const number_option& option, const char* value, listener_options& options)
{
    // option.field is a pointer to a member, so parse_number writes straight into the member that
    // the table row names.
    if (parse_number(value, option.min, option.max, options.*option.field))
        return true;
    report("display_listener: %s: '%s' is not a number of %s from %llu to %llu", option.name, value, option.what,
           static_cast<unsigned long long>(option.min), static_cast<unsigned long long>(option.max));
    return false;
}

// The whole of a file only its owner may read or write (a token, a
// password, a key), cut short where it does not fit `size`; false, with the
// reason reported under `option` (and the fix where others may read it).
bool read_owners_file(const char* option, const char* path, char* text, std::size_t size)
{
    switch (read_private_file(path, text, size)) {
    case private_file::unreadable:
        report("display_listener: %s: cannot read '%s': %s", option, path, last_error_text());
        return false;
    case private_file::not_a_file:
        report("display_listener: %s: '%s' is not a regular file (a folder, a FIFO or a device); name a file",
               option, path);
        return false;
    case private_file::open_to_others:
        report("display_listener: %s: '%s' may be read or written by others than its owner; chmod 600 it", option,
               path);
        return false;
    // Both count as success, so the result alone does not tell a caller that the text was cut.
    case private_file::too_large:
    case private_file::read:
        break;
    }
    return true;
}

// The file's first line, its line end left out (a file written by
// `openssl rand -hex 16 >FILE` ends in one).
bool read_owners_line(const char* option, const char* path, char* line, std::size_t size)
{
    if (!read_owners_file(option, path, line, size))
        return false;
    // strcspn stops at the first of either character, so "abc\r\ndef" is cut at 3 to "abc".
    // Without a line end it gives the full length, and the write only puts the closing NUL where
    // it already is.
    line[std::strcspn(line, "\r\n")] = '\0';
    return true;
}

void write_version(int fd, const char* text_rules)
{
    write_all(fd, VERSION_START, sizeof VERSION_START - 1);
    write_all(fd, text_rules, std::strlen(text_rules));
    write_all(fd, ")\n", 2);
}

// Accepts 1 to MOST_TOKEN_CHARACTERS characters, each one that can stand in a URL without
// percent-encoding.
bool is_web_token(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > MOST_TOKEN_CHARACTERS)
        return false;
    for (const char* at = text; *at != '\0'; ++at) {
        const char character = *at;
        // strchr would also find the string's closing NUL, but the loop ends before it could be
        // asked for that. The ranges are spelled out, so the locale has no say in what counts as a
        // letter.
        const bool url_character =
            (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
            (character >= '0' && character <= '9') || std::strchr("-._~", character) != nullptr;
        if (!url_character)
            return false;
    }
    return true;
}
