#include "options.h"

#include "platform/listener_platform.h"
#include "report.h"

#include <cstring>

namespace {

constexpr std::uint64_t MAX_PACE_MS = std::uint64_t {3600} * 1000;
constexpr std::uint64_t MAX_WORD_COUNT = 0xFFFFFFFFu;
constexpr std::uint64_t DEFAULT_WORDS_PER_MINUTE = 300;
constexpr std::uint64_t DEFAULT_YIELD_AFTER_S = 30;
constexpr std::uint64_t MAX_YIELD_AFTER_S = 86400;
constexpr std::uint64_t MAX_PORT = 65535;
constexpr std::size_t DOTTED_ADDRESS_SIZE = 16; // "255.255.255.255" and its NUL
// A credentials file holds a JWT and a key seed: a few kilobytes at most.
constexpr std::size_t MOST_CREDENTIALS_BYTES = 16384;

// Builds without curses (Windows among them) have no full-screen display,
// so their usage does not offer one.
#ifdef DISPLAY_LISTENER_SCREEN
constexpr bool HAS_SCREEN = true;
constexpr char PACED_VIEWS[] = "--screen or --web";
#else
constexpr bool HAS_SCREEN = false;
constexpr char PACED_VIEWS[] = "--web";
#endif

// Builds without the NATS client library (Windows among them) cannot
// publish or follow, and their usage says so.
#ifdef DISPLAY_LISTENER_CLUSTER
constexpr bool HAS_CLUSTER = true;
constexpr char CLUSTER_LINES[] =
    "With a NATS cluster (URLS: nats://HOST:PORT or tls://HOST:PORT, several separated by ','):\n"
    "  --publish URLS     publish the presentation to the cluster's JetStream as --display NAME\n"
    "  --follow URLS      serve no client: show the presentation NAME from the cluster on --web\n"
    "  --display NAME     the presentation's name (letters, digits, '-' and '_', at most 64)\n"
    "  --no-steer         a follower whose pages only show: their commands are refused\n"
    "  --nats-creds FILE  connect with the NATS credentials in FILE\n"
    "  --nats-user FILE   connect as the USER:PASSWORD on the first line of FILE\n"
    "  --nats-ca FILE     trust the cluster's TLS certificates signed by the CA in FILE\n";
#else
constexpr bool HAS_CLUSTER = false;
constexpr char CLUSTER_LINES[] =
    "--publish and --follow (a NATS cluster) are not in this build: it has no NATS client library.\n";
#endif

constexpr char VERSION_START[] = "display_listener " DISPLAY_LISTENER_VERSION " (text rules: ";

constexpr char USAGE_SYNOPSIS[] = "usage: display_listener [--bind ADDR] [--once] [--quiet]";
constexpr char SCREEN_SYNOPSIS[] = " [--screen]";
constexpr char USAGE_BEFORE_SCREEN[] =
    " [--web [ADDR:]PORT] [--wpm N]\n"
    "                        [--web-threads N] [--web-viewers N] [--token-file FILE]\n"
    "                        [--yield-after S] [--pace MS] [--reply-bytes R] [--split-reply]\n"
    "                        [--close-after N] [--reset-after N] [--record FILE]\n"
    "                        [--version] [--help]\n"
    "Shows the words wordfeed sends to TCP port 32767, one client at a time.\n"
    "An option's value follows it as the next argument or after '=' (--wpm=400).\n"
    "  --bind ADDR        listen on the IPv4 address ADDR (default 127.0.0.1)\n"
    "  --once             serve one client, then exit\n"
    "  --quiet            show no words; the report lines stay\n";
constexpr char SCREEN_LINE[] = "  --screen           show each word alone, full-screen, at its reading pace\n";
constexpr char USAGE_AFTER_SCREEN[] =
    "  --web [ADDR:]PORT  show the words at their pace in a browser too, at http://ADDR:PORT/\n"
    "                     (ADDR default 127.0.0.1, PORT 1 to 65535)\n"
    "  --token-file FILE  the web view's token, kept across restarts, from FILE (only its\n"
    "                     owner may read or write it)\n"
    "  --wpm N            a paced view's pace: N words a minute (60 to 1500, default 300)\n"
    "  --web-threads N    serve the browsers on N threads (1 to 64, default one a CPU, at most 16)\n"
    "  --web-viewers N    serve at most N browsers at once (1 to 1000000, default as many as\n"
    "                     the limit of open descriptors leaves room for)\n"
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

struct number_option {
    const char* name;
    std::uint64_t min;
    std::uint64_t max;
    const char* what; // "a number of WHAT from MIN to MAX"
    std::uint64_t listener_options::*field;
    bool paced_view_only; // means nothing without a view that paces the words
    bool web_only;        // means nothing without --web
};

constexpr number_option NUMBER_OPTIONS[] = {
    {"--pace", 0, MAX_PACE_MS, "milliseconds", &listener_options::pace_ms, false, false},
    {"--delay", 0, MAX_PACE_MS, "milliseconds", &listener_options::pace_ms, false, false},
    {"--wpm", MIN_WORDS_PER_MINUTE, MAX_WORDS_PER_MINUTE, "words a minute", &listener_options::words_per_minute,
     true, false},
    {"--web-threads", 1, MOST_WEB_THREADS, "threads", &listener_options::web_threads, false, true},
    {"--web-viewers", 1, MOST_WEB_VIEWERS, "viewers", &listener_options::web_viewers, false, true},
    {"--yield-after", 1, MAX_YIELD_AFTER_S, "seconds", &listener_options::yield_after_s, false, false},
    {"--reply-bytes", 1, MAX_REPLY_BYTES, "bytes", &listener_options::reply_bytes, false, false},
    {"--close-after", 0, MAX_WORD_COUNT, "words", &listener_options::close_after, false, false},
    {"--reset-after", 0, MAX_WORD_COUNT, "words", &listener_options::reset_after, false, false},
};

// One argument split at its first '=': "--wpm=400" names --wpm and holds
// the value 400; "--wpm" holds none (nullptr), which then comes next.
struct option_argument {
    const char* text;
    int name_length;
    const char* value;
};

option_argument split_argument(const char* text)
{
    const char* equals = std::strncmp(text, "--", 2) == 0 ? std::strchr(text, '=') : nullptr;
    if (equals == nullptr)
        return {text, static_cast<int>(std::strlen(text)), nullptr};
    return {text, static_cast<int>(equals - text), equals + 1};
}

bool is(const option_argument& argument, const char* name)
{
    return std::strlen(name) == static_cast<std::size_t>(argument.name_length) &&
           std::strncmp(argument.text, name, static_cast<std::size_t>(argument.name_length)) == 0;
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
    options.web = false;
    options.web_address = options.bind_address;
    options.web_port = 0;
    options.web_threads = 0;
    options.web_viewers = 0;
    options.pace_ms = 0;
    options.words_per_minute = DEFAULT_WORDS_PER_MINUTE;
    options.yield_after_s = DEFAULT_YIELD_AFTER_S;
    options.reply_bytes = 1;
    options.split_reply = false;
    options.close_after = NO_DEADLINE;
    options.reset_after = NO_DEADLINE;
    options.record_path = nullptr;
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

const number_option* find_number_option(const option_argument& argument)
{
    for (const number_option& option : NUMBER_OPTIONS)
        if (is(argument, option.name))
            return &option;
    return nullptr;
}

bool set_flag(const option_argument& argument, listener_options& options)
{
    if (is(argument, "--once"))
        options.once = true;
    else if (is(argument, "--quiet"))
        options.quiet = true;
    else if (is(argument, "--screen"))
        options.screen = true;
    else if (is(argument, "--split-reply"))
        options.split_reply = true;
    else if (is(argument, "--no-steer"))
        options.no_steer = true;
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

// "[ADDR:]PORT", the address 127.0.0.1 where none is given.
bool parse_web_address(const char* text, std::uint32_t& address, std::uint16_t& port)
{
    char dotted[DOTTED_ADDRESS_SIZE] = "127.0.0.1";
    const char* colon = std::strrchr(text, ':');
    const char* port_text = colon != nullptr ? colon + 1 : text;
    if (colon != nullptr) {
        auto length = static_cast<std::size_t>(colon - text);
        if (length >= sizeof dotted)
            return false;
        std::memcpy(dotted, text, length);
        dotted[length] = '\0';
    }
    std::uint64_t number = 0;
    if (!parse_ipv4(dotted, address) || !parse_number(port_text, 1, MAX_PORT, number))
        return false;
    port = static_cast<std::uint16_t>(number);
    return true;
}

struct text_option {
    const char* name;
    const char* listener_options::*field;
};

constexpr text_option CLUSTER_TEXT_OPTIONS[] = {
    {"--publish", &listener_options::publish_urls},     {"--follow", &listener_options::follow_urls},
    {"--display", &listener_options::display_name},     {"--nats-creds", &listener_options::nats_credentials_path},
    {"--nats-user", &listener_options::nats_user_path}, {"--nats-ca", &listener_options::nats_ca_path},
};

const text_option* find_cluster_option(const option_argument& argument)
{
    for (const text_option& option : CLUSTER_TEXT_OPTIONS)
        if (is(argument, option.name))
            return &option;
    return nullptr;
}

bool is_display_name(const char* name)
{
    std::size_t length = std::strlen(name);
    if (length == 0 || length > MOST_DISPLAY_NAME_CHARACTERS)
        return false;
    for (const char* at = name; *at != '\0'; ++at) {
        const char c = *at;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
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
    line[std::strcspn(line, "\r\n")] = '\0';
    return true;
}

bool read_token_file(const char* path, char (&token)[MOST_TOKEN_CHARACTERS + 1])
{
    char text[MOST_TOKEN_CHARACTERS + 4];
    if (!read_owners_line("--token-file", path, text, sizeof text))
        return false;
    if (!is_web_token(text)) {
        report("display_listener: --token-file: '%s' must hold 1 to %d letters, digits, '-', '.', '_' or '~'",
               path, static_cast<int>(MOST_TOKEN_CHARACTERS));
        return false;
    }
    std::memcpy(token, text, std::strlen(text) + 1);
    return true;
}

// USER:PASSWORD, the user not empty; what it holds is never reported.
bool read_nats_user_file(const char* path, char (&user)[MOST_NATS_USER_CHARACTERS + 1])
{
    if (!read_owners_line("--nats-user", path, user, sizeof user))
        return false;
    const char* colon = std::strchr(user, ':');
    if (colon != nullptr && colon != user)
        return true;
    std::memset(user, 0, sizeof user);
    report("display_listener: --nats-user: '%s' holds no USER:PASSWORD line", path);
    return false;
}

// A credentials file as the cluster's tools write it: the user's JWT, then
// the seed of its key. The library reads it again at each connection; it is
// read here for the checks alone, so that a wrong file is said at start.
bool check_nats_credentials_file(const char* path)
{
    char text[MOST_CREDENTIALS_BYTES];
    if (!read_owners_file("--nats-creds", path, text, sizeof text))
        return false;
    const bool whole = std::strstr(text, "-----BEGIN NATS USER JWT-----") != nullptr &&
                       std::strstr(text, "-----BEGIN USER NKEY SEED-----") != nullptr;
    std::memset(text, 0, sizeof text);
    if (!whole)
        report("display_listener: --nats-creds: '%s' holds no user JWT and key seed (a .creds file)", path);
    return whole;
}

bool set_cluster_text(const text_option& option, const char* value, listener_options& options)
{
    if (!HAS_CLUSTER) {
        report("display_listener: %s: this build has no NATS client library", option.name);
        return false;
    }
    if (*value == '\0') {
        report("display_listener: %s: the value is empty", option.name);
        return false;
    }
    if (option.field == &listener_options::display_name && !is_display_name(value)) {
        report("display_listener: --display: '%s' is not a name of letters, digits, '-' and '_' (at most %llu)",
               value, static_cast<unsigned long long>(MOST_DISPLAY_NAME_CHARACTERS));
        return false;
    }
    if (option.field == &listener_options::nats_user_path && !read_nats_user_file(value, options.nats_user))
        return false;
    if (option.field == &listener_options::nats_credentials_path && !check_nats_credentials_file(value))
        return false;
    options.*option.field = value;
    options.publish = options.publish_urls != nullptr;
    return true;
}

bool set_text(const option_argument& argument, const char* value, listener_options& options)
{
    if (const text_option* cluster = find_cluster_option(argument))
        return set_cluster_text(*cluster, value, options);
    if (is(argument, "--bind")) {
        if (parse_ipv4(value, options.bind_address))
            return true;
        report("display_listener: --bind: '%s' is not a dotted IPv4 address", value);
        return false;
    }
    if (is(argument, "--web")) {
        options.web = parse_web_address(value, options.web_address, options.web_port);
        if (!options.web)
            report(
                "display_listener: --web: '%s' is not [ADDR:]PORT (a dotted IPv4 address, a port from 1 to 65535)",
                value);
        return options.web;
    }
    if (is(argument, "--token-file"))
        return read_token_file(value, options.web_token);
    if (*value == '\0') {
        report("display_listener: --record: the file name is empty");
        return false;
    }
    options.record_path = value;
    return true;
}

bool takes_text(const option_argument& argument)
{
    return is(argument, "--bind") || is(argument, "--web") || is(argument, "--record") ||
           find_cluster_option(argument) != nullptr || is(argument, "--token-file");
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
    if (index + 1 == argc) {
        report("display_listener: %s: needs a value", argument.text);
        return nullptr;
    }
    return argv[++index];
}

// What the cluster's options ask of one another; false with the reason
// reported.
bool cluster_options_fit(const listener_options& options)
{
    const bool linked = options.publish_urls != nullptr || options.follow_urls != nullptr;
    const char* problem = nullptr;
    if (options.publish_urls != nullptr && options.follow_urls != nullptr)
        problem = "--publish, --follow: a listener publishes or follows, not both";
    else if (linked && options.display_name == nullptr)
        problem = "--display: --publish and --follow need the presentation's name";
    else if (!linked && (options.display_name != nullptr || options.nats_credentials_path != nullptr ||
                         options.nats_user_path != nullptr || options.nats_ca_path != nullptr))
        problem = "--display, --nats-*: mean nothing without --publish or --follow";
    else if (options.no_steer && options.follow_urls == nullptr)
        problem = "--no-steer: only a follower (--follow) has pages that may not steer";
    else if (options.follow_urls != nullptr && !options.web)
        problem = "--follow: a follower serves its viewers on --web [ADDR:]PORT";
    else if (options.follow_urls != nullptr && options.screen)
        problem = "--follow: a follower has no --screen (it serves no client of its own)";
    else if (options.nats_credentials_path != nullptr && options.nats_user_path != nullptr)
        problem = "--nats-creds, --nats-user: one way to sign in, not both";
    if (problem != nullptr)
        report("display_listener: %s", problem);
    return problem == nullptr;
}

} // namespace

parse_result parse_options(int argc, char** argv, listener_options& options)
{
    set_default_options(options);
    const char* paced_view_option = nullptr;
    const char* web_option = nullptr;
    for (int index = 1; index < argc; ++index) {
        const option_argument argument = split_argument(argv[index]);
        if (is(argument, "--help") || is(argument, "-h"))
            return takes_no_value(argument) ? parse_result::help : parse_result::invalid;
        if (is(argument, "--version"))
            return takes_no_value(argument) ? parse_result::version : parse_result::invalid;
        if (set_flag(argument, options)) {
            if (!takes_no_value(argument))
                return parse_result::invalid;
            continue;
        }
        const number_option* number = find_number_option(argument);
        if (number == nullptr && !takes_text(argument)) {
            report("display_listener: %.*s: no such option", argument.name_length, argument.text);
            return parse_result::invalid;
        }
        const char* value = take_value(argument, argc, argv, index);
        if (value == nullptr)
            return parse_result::invalid;
        bool valid = number != nullptr ? set_number(*number, value, options) : set_text(argument, value, options);
        if (!valid)
            return parse_result::invalid;
        if (number != nullptr && number->paced_view_only)
            paced_view_option = number->name;
        if (number != nullptr && number->web_only)
            web_option = number->name;
    }
    if (web_option != nullptr && !options.web) {
        report("display_listener: %s: only --web serves browsers", web_option);
        return parse_result::invalid;
    }
    if (options.web_token[0] != '\0' && !options.web) {
        report("display_listener: --token-file: only --web takes a token");
        return parse_result::invalid;
    }
    if (!cluster_options_fit(options))
        return parse_result::invalid;
    if (paced_view_option != nullptr && !options.screen && !options.web && options.publish_urls == nullptr &&
        options.follow_urls == nullptr) {
        report("display_listener: %s: only %s shows words at a pace", paced_view_option, PACED_VIEWS);
        return parse_result::invalid;
    }
    return parse_result::run;
}

void write_usage(int fd)
{
    write_all(fd, USAGE_SYNOPSIS, sizeof USAGE_SYNOPSIS - 1);
    if (HAS_SCREEN)
        write_all(fd, SCREEN_SYNOPSIS, sizeof SCREEN_SYNOPSIS - 1);
    write_all(fd, USAGE_BEFORE_SCREEN, sizeof USAGE_BEFORE_SCREEN - 1);
    if (HAS_SCREEN)
        write_all(fd, SCREEN_LINE, sizeof SCREEN_LINE - 1);
    write_all(fd, USAGE_AFTER_SCREEN, sizeof USAGE_AFTER_SCREEN - 1);
    write_all(fd, CLUSTER_LINES, sizeof CLUSTER_LINES - 1);
}

void write_version(int fd, const char* text_rules)
{
    write_all(fd, VERSION_START, sizeof VERSION_START - 1);
    write_all(fd, text_rules, std::strlen(text_rules));
    write_all(fd, ")\n", 2);
}

bool is_web_token(const char* text)
{
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > MOST_TOKEN_CHARACTERS)
        return false;
    for (const char* at = text; *at != '\0'; ++at) {
        const char character = *at;
        const bool url_character =
            (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z') ||
            (character >= '0' && character <= '9') || std::strchr("-._~", character) != nullptr;
        if (!url_character)
            return false;
    }
    return true;
}
