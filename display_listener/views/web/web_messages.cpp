/*
 * Builds the JSON messages for the pages and translates command and kind names both ways. The
 * write functions fill a string the caller owns; the send functions call them, choose the
 * message's kind from its content and move the string into the sink. Order and form of the fields
 * are a contract, as message_check.h accepts only messages in exactly this shape: a change to a
 * writer is a change to that check too.
 */
#include "views/web/web_messages.h"

#include <cstdio>
#include <utility>

namespace {

// One table serves both reading and writing, so the two directions cannot drift apart. The texts
// must be literals, since page_command_text returns data() as a zero-terminated string.
struct page_command {
    std::string_view text;
    presentation_command command;
};

constexpr page_command PAGE_COMMANDS[] = {
    {"toggle", presentation_command::toggle_pause},  {"pause", presentation_command::pause},
    {"resume", presentation_command::resume},        {"faster", presentation_command::faster},
    {"slower", presentation_command::slower},        {"back", presentation_command::step_back},
    {"forward", presentation_command::step_forward}, {"words1", presentation_command::one_word},
    {"words2", presentation_command::two_words},     {"words3", presentation_command::three_words},
};

struct kind_name {
    message_kind kind;
    const char* name;
};

// A kind without a row here gets the name "" from message_kind_name and cannot be found by
// find_message_kind.
constexpr kind_name KIND_NAMES[] = {
    {message_kind::word, "word"},
    {message_kind::no_word, "no_word"},
    {message_kind::state, "state"},
    {message_kind::counts, "counts"},
    {message_kind::counts_sent, "counts_sent"},
    {message_kind::context, "context"},
    {message_kind::context_ended, "context_ended"},
};

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// The reader's text holds no controls, but may hold '"' and '\'; a control
// that came through all the same is written as \u00XX, never as itself.
void append_json_string(std::string& json, const char* text)
{
    json += '"';
    // A null text is written as the empty string.
    for (const char* at = text != nullptr ? text : ""; *at != '\0'; ++at) {
        // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass for
        // controls below; as unsigned they are 0x80 and up and are copied as they are.
        const auto byte = static_cast<unsigned char>(*at);
        if (byte == '"' || byte == '\\') {
            json += '\\';
            json += *at;
        } else if (byte < 0x20 || byte == 0x7F) {
            json += "\\u00";
            json += HEX_DIGITS[byte >> 4];
            json += HEX_DIGITS[byte & 0x0F];
        } else {
            json += *at;
        }
    }
    json += '"';
}

void append_number(std::string& json, std::uint64_t number)
{
    // The largest 64-bit number has 20 digits, so it fits with its terminating zero.
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(number));
    json.append(digits, static_cast<std::size_t>(length));
}

// Starts with a comma, so a member must already stand before it; the writers open with "type" for
// that. The name is not escaped.
void append_field(std::string& json, const char* name, const char* text)
{
    json += ",\"";
    json += name;
    json += "\":";
    append_json_string(json, text);
}

void append_field(std::string& json, const char* name, std::uint64_t number)
{
    json += ",\"";
    json += name;
    json += "\":";
    append_number(json, number);
}

// Has a name of its own because a bool given to append_field would convert to a number and be
// written as 1 or 0.
void append_flag(std::string& json, const char* name, bool flag)
{
    json += ",\"";
    json += name;
    json += "\":";
    json += flag ? "true" : "false";
}

} // namespace

void write_word_message(const presented_word& word, std::string& json)
{
    json = "{\"type\":\"word\"";
    append_field(json, "n", word.number);
    append_field(json, "before", word.before);
    append_field(json, "focus", word.focus);
    append_field(json, "after", word.after);
    // Whole milliseconds, the rest cut off: 1999 microseconds are written as 1.
    append_field(json, "ms", word.showing_us / 1000);
    append_field(json, "back", word.steps_back);
    append_flag(json, "rtl", word.right_to_left);
    append_flag(json, "oldest", word.oldest);
    // Left out when false, so a reader must take its absence as false.
    if (word.more_after)
        append_flag(json, "more_after", true);
    json += '}';
}

void add_word_counts(const presentation_state& state, std::string& json)
{
    // Takes off the closing brace to reopen the object: ...,"oldest":false} becomes
    // ...,"oldest":false,"shown":12,... and is closed again. The string must be a finished word
    // message, and a second call would repeat the three fields.
    json.pop_back();
    append_field(json, "shown", state.words_shown);
    append_field(json, "rate", state.rate_shown);
    append_field(json, "running_s", state.running_s);
    json += '}';
}

void write_state_message(const presentation_state& state, std::string& json)
{
    json = "{\"type\":\"state\"";
    append_field(json, "peer", state.peer);
    append_field(json, "waiting_on", state.waiting_on);
    append_field(json, "shown", state.words_shown);
    append_field(json, "wpm", state.words_per_minute);
    append_field(json, "words", state.words_at_a_time);
    append_field(json, "rate", state.rate_shown);
    append_field(json, "running_s", state.running_s);
    append_flag(json, "paused", state.paused);
    append_field(json, "viewers", state.viewers);
    append_field(json, "queued", state.clients_waiting);
    append_field(json, "report", state.report);
    json += '}';
}

// With a count of 0 the array is empty and `words` is not read.
void write_context_message(const char* const* words, std::size_t count, std::string& json)
{
    json = "{\"type\":\"context\",\"words\":[";
    for (std::size_t index = 0; index < count; ++index) {
        if (index > 0)
            json += ',';
        append_json_string(json, words[index]);
    }
    json += "]}";
}

// The whole text must match, case included; on false `command` is left as it was.
bool read_page_command(std::string_view text, presentation_command& command)
{
    for (const page_command& known : PAGE_COMMANDS) {
        if (known.text == text) {
            command = known.command;
            return true;
        }
    }
    return false;
}

const char* page_command_text(presentation_command command)
{
    for (const page_command& known : PAGE_COMMANDS)
        if (known.command == command)
            return known.text.data();
    return nullptr;
}

const char* message_kind_name(message_kind kind)
{
    for (const kind_name& known : KIND_NAMES)
        if (known.kind == kind)
            return known.name;
    return "";
}

bool find_message_kind(std::string_view name, message_kind& kind)
{
    for (const kind_name& known : KIND_NAMES) {
        // Compares the full length, so "counts" does not find counts_sent.
        if (name == known.name) {
            kind = known.kind;
            return true;
        }
    }
    return false;
}

void send_word_message(const presented_word& word, message_sink send)
{
    std::string json;
    write_word_message(word, json);
    // The kind is told by the three texts alone; the JSON still says "word" for no_word. None of
    // them may be null here, though append_json_string would take it.
    const bool none = *word.before == '\0' && *word.focus == '\0' && *word.after == '\0';
    send(none ? message_kind::no_word : message_kind::word, std::move(json));
}

// The kind is plain state whatever changed; counts and counts_sent are not told apart here.
void send_state_message(const presentation_state& state, message_sink send)
{
    std::string json;
    write_state_message(state, json);
    send(message_kind::state, std::move(json));
}

void send_context_message(const char* const* words, std::size_t count, message_sink send)
{
    std::string json;
    write_context_message(words, count, json);
    // An empty context is sent too, as the news that the words before it are gone.
    send(count == 0 ? message_kind::context_ended : message_kind::context, std::move(json));
}
