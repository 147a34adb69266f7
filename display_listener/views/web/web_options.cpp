// The web view's row: its options, their usage and their parsing, the same
// in a build without the view, whose stand-in then refuses to open.
#include "views/web/web_view.h"

#include "platform/listener_platform.h"
#include "report.h"

#include <cstring>

namespace {

constexpr std::uint64_t MAX_PORT = 65535;
constexpr std::size_t DOTTED_ADDRESS_SIZE = 16; // "255.255.255.255" and its NUL

constexpr char WEB_SYNOPSIS[] = " [--web [ADDR:]PORT]\n"
                                "                        [--web-threads N] [--web-viewers N] [--token-file FILE]";
constexpr char WEB_LINES[] =
    "  --web [ADDR:]PORT  show the words at their pace in a browser too, at http://ADDR:PORT/\n"
    "                     (ADDR default 127.0.0.1, PORT 1 to 65535)\n"
    "  --token-file FILE  the web view's token, kept across restarts, from FILE (only its\n"
    "                     owner may read or write it)\n"
    "  --web-threads N    serve the browsers on N threads (1 to 64, default one a CPU, at most 16)\n"
    "  --web-viewers N    serve at most N browsers at once (1 to 1000000, default as many as\n"
    "                     the limit of open descriptors leaves room for)\n";

constexpr char SERVES_BROWSERS[] = "only --web serves browsers";

// Each name here needs its own handling in set_web_option, which takes any name it doesn't
// recognise for --web and would parse that option's value as an address.
constexpr view_option WEB_OPTIONS[] = {
    {"--web", true, nullptr},
    {"--token-file", true, "only --web takes a token"},
    {"--web-threads", true, SERVES_BROWSERS},
    {"--web-viewers", true, SERVES_BROWSERS},
};

// The names must be spelled as in WEB_OPTIONS, since set_web_option matches the two tables by
// string comparison; a number option missing here would fall through to the address parser.
constexpr number_option WEB_NUMBER_OPTIONS[] = {
    {"--web-threads", 1, MOST_WEB_THREADS, "threads", &listener_options::web_threads},
    {"--web-viewers", 1, MOST_WEB_VIEWERS, "viewers", &listener_options::web_viewers},
};

// "[ADDR:]PORT", the address 127.0.0.1 where none is given.
bool parse_web_address(const char* text, std::uint32_t& address, std::uint16_t& port)
{
    char dotted[DOTTED_ADDRESS_SIZE] = "127.0.0.1";
    const char* colon = std::strrchr(text, ':');
    const char* port_text = colon != nullptr ? colon + 1 : text;
    if (colon != nullptr) {
        auto length = static_cast<std::size_t>(colon - text);
        // Leaves room for the NUL written below: 15 characters, the longest dotted address, fit,
        // and 16 are refused before anything is copied.
        if (length >= sizeof dotted)
            return false;
        std::memcpy(dotted, text, length);
        dotted[length] = '\0';
    }
    std::uint64_t number = 0;
    if (!parse_ipv4(dotted, address) || !parse_number(port_text, 1, MAX_PORT, number))
        return false;
    // Loses nothing, as parse_number was given 65535 as its upper bound.
    port = static_cast<std::uint16_t>(number);
    return true;
}

// Fills the token only once the line has passed both checks; on false the caller's token is
// untouched.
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
    // Copies the NUL too. The destination holds MOST_TOKEN_CHARACTERS and a NUL, fewer than text
    // can, so the copy relies on is_web_token having bounded the length.
    std::memcpy(token, text, std::strlen(text) + 1);
    return true;
}

bool set_web_option(const view_option& option, const char* value, listener_options& options)
{
    for (const number_option& number : WEB_NUMBER_OPTIONS)
        if (std::strcmp(number.name, option.name) == 0)
            return set_number(number, value, options);
    if (std::strcmp(option.name, "--token-file") == 0)
        return read_token_file(value, options.web_token);
    // A failed parse also leaves the web view unchosen, since web_chosen reads this same flag.
    options.web = parse_web_address(value, options.web_address, options.web_port);
    if (!options.web)
        report("display_listener: --web: '%s' is not [ADDR:]PORT (a dotted IPv4 address, a port from 1 to 65535)",
               value);
    return options.web;
}

bool web_chosen(const listener_options& options)
{
    return options.web;
}

} // namespace

// The option count is worked out from the array, 4 as it stands, so a new row in WEB_OPTIONS needs
// no change here.
const view_row WEB_VIEW = {
    .synopsis = WEB_SYNOPSIS,
    .lines = WEB_LINES,
    .section = "",
    .options = WEB_OPTIONS,
    .option_count = sizeof WEB_OPTIONS / sizeof WEB_OPTIONS[0],
    .set = set_web_option,
    .fit = nullptr,
    .chosen = web_chosen,
    .paces_words = true,
    .pace_name = "--web",
    .covers_the_terminal = false,
    .open = open_web_view,
};
