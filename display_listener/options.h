// The listener's command line.
#pragma once

#include "view_row.h"

#include <cstddef>
#include <cstdint>

// The longest answer --reply-bytes may ask for.
constexpr std::size_t MAX_REPLY_BYTES = 65536;

constexpr std::uint64_t MIN_WORDS_PER_MINUTE = 60;
constexpr std::uint64_t MAX_WORDS_PER_MINUTE = 1500;
// The most words a paced view shows at a time.
constexpr std::uint64_t MOST_WORDS_AT_A_TIME = 3;
constexpr std::uint64_t MOST_WEB_THREADS = 64;
constexpr std::uint64_t MOST_WEB_VIEWERS = 1000000;
constexpr std::size_t MOST_TOKEN_CHARACTERS = 128;
// The longest USER:PASSWORD line of --nats-user, its NUL not counted.
constexpr std::size_t MOST_NATS_USER_CHARACTERS = 510;

struct listener_options {
    std::uint32_t bind_address; // network byte order
    bool once;
    bool quiet;
    bool screen;
    bool terminal_bidi; // the terminal orders right-to-left text itself: the screen writes it as it is read
    bool web;
    std::uint32_t web_address; // network byte order
    std::uint16_t web_port;
    std::uint64_t web_threads; // 0: one a CPU this process may use
    std::uint64_t web_viewers; // 0: as many as the descriptor limit allows
    std::uint64_t pace_ms;
    std::uint64_t words_per_minute;
    std::uint64_t words_at_a_time;
    std::uint64_t yield_after_s; // a silent client is closed after this when another waits
    std::uint64_t reply_bytes;
    bool split_reply;
    // The word after which a client is closed or reset: NO_DEADLINE, never.
    std::uint64_t close_after;
    std::uint64_t reset_after;
    const char* record_path;
    // The language whose hyphenation dictionary splits a word too wide for
    // a view (de, en-US, or a dictionary file's path); "none" for none.
    const char* language;
    // The NATS cluster (see cluster/): the servers' URLs ("nats://HOST:PORT",
    // several separated by ','), one of the two or neither.
    bool publish; // publish_urls given
    const char* publish_urls;
    const char* follow_urls;
    const char* display_name; // the presentation's name in the cluster
    bool no_steer;            // a follower's pages may not steer
    const char* nats_credentials_path;
    const char* nats_user_path; // a file whose first line is USER:PASSWORD
    const char* nats_ca_path;
    // The first line of --nats-user's file, read at start like the token.
    char nats_user[MOST_NATS_USER_CHARACTERS + 1];
    // The web view's token from --token-file, "" when none is given.
    char web_token[MOST_TOKEN_CHARACTERS + 1];
};

// The longest name of a display in the cluster, its NUL not counted.
constexpr std::size_t MOST_DISPLAY_NAME_CHARACTERS = 64;

enum class parse_result { run, help, version, invalid };

// Fills `options` from the arguments, each view's through its row of
// `views`; on `invalid` the reason has been reported in a line that names
// the option.
parse_result parse_options(int argc, char** argv, const view_table& views, listener_options& options);

// The usage, each view's part from its row.
void write_usage(int fd, const view_table& views);

// What a view's row needs to read its options as the others are read.

// An option whose value is a number from `min` to `max`.
struct number_option {
    const char* name;
    std::uint64_t min;
    std::uint64_t max;
    const char* what; // "a number of WHAT from MIN to MAX"
    std::uint64_t listener_options::*field;
};

// A number of decimal digits alone from `min` to `max`; false, `value`
// left as it was, where `text` is none.
bool parse_number(const char* text, std::uint64_t min, std::uint64_t max, std::uint64_t& value);

// false, with "NAME: 'VALUE' is not a number of WHAT from MIN to MAX"
// reported, where `value` is not one.
bool set_number(const number_option& option, const char* value, listener_options& options);

// The whole of a file only its owner may read or write (a token, a
// password, a key), cut short where it does not fit `size`; false, with the
// reason reported under `option` (and the fix where others may read it).
bool read_owners_file(const char* option, const char* path, char* text, std::size_t size);

// The first line of such a file, its line end cut.
bool read_owners_line(const char* option, const char* path, char* line, std::size_t size);

// The line after an invalid command line's reason: where the usage is.
void write_usage_hint(int fd);

// Whether `text` may be the web view's token: 1 to MOST_TOKEN_CHARACTERS
// characters a URL carries as themselves (letters, digits, - . _ ~).
bool is_web_token(const char* text);

// "display_listener VERSION (text rules: TEXT_RULES)" and a line end.
void write_version(int fd, const char* text_rules);
