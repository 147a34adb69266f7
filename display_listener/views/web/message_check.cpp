/*
 * Checks a published message in one forward pass against the exact text a publisher writes, so
 * field order and spacing count and other valid JSON is refused. check_published_message first
 * makes sure of the UTF-8 and the type, then hands a `reading` to the function for that kind. The
 * take functions share its position: each moves it past what it accepts, or records a fault and
 * returns false, which ends the pass. Nothing is unescaped or stored except a word's number and
 * steps back.
 */
#include "views/web/message_check.h"

#include "text/text_characters.h"
#include "text/utf8.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

// The longest text of each field, in bytes once its escapes are read: a
// word's part or a context's word as the reader form makes it, a peer's
// address, the listener's addresses, a report line.
constexpr std::size_t MOST_WORD_TEXT = safe_text_capacity(MOST_WORD_BYTES) - 1;
// One less than the buffer size, leaving room for the terminating null.
constexpr std::size_t MOST_PEER_TEXT = PEER_NAME_SIZE - 1;
constexpr std::size_t MOST_WAITING_ON_TEXT = WAITING_ON_SIZE - 1;
constexpr std::size_t MOST_REPORT_TEXT = REPORT_LINE_SIZE - 1;
// UINT64_MAX, 18446744073709551615, has 20 digits.
constexpr std::size_t MOST_NUMBER_DIGITS = 20;

enum class field_type { number, text, flag };

struct field {
    const char* name;
    field_type type;
    std::size_t most = 0; // of a text
};

// The fields as write_word_message and write_state_message write them, in
// their order; a word may carry the counts add_word_counts adds.
constexpr field WORD_FIELDS[] = {
    {"n", field_type::number},
    {"before", field_type::text, MOST_WORD_TEXT},
    {"focus", field_type::text, MOST_WORD_TEXT},
    {"after", field_type::text, MOST_WORD_TEXT},
    {"ms", field_type::number},
    {"back", field_type::number},
    {"rtl", field_type::flag},
    {"oldest", field_type::flag},
};
// Optional as a group: take_word accepts all three or none.
constexpr field WORD_COUNT_FIELDS[] = {
    {"shown", field_type::number},
    {"rate", field_type::number},
    {"running_s", field_type::number},
};
constexpr field STATE_FIELDS[] = {
    {"peer", field_type::text, MOST_PEER_TEXT},
    {"waiting_on", field_type::text, MOST_WAITING_ON_TEXT},
    {"shown", field_type::number},
    {"wpm", field_type::number},
    {"words", field_type::number},
    {"rate", field_type::number},
    {"running_s", field_type::number},
    {"paused", field_type::flag},
    {"viewers", field_type::number},
    {"queued", field_type::number},
    {"report", field_type::text, MOST_REPORT_TEXT},
};

// A message read from its start: `fault` is the first thing found wrong.
struct reading {
    std::string_view json;
    // Never passes the end of `json`, since it moves only over bytes already matched; substr would
    // throw beyond the end.
    std::size_t at = 0;
    message_fault fault = message_fault::none;
};

// Returns false so that callers can record a fault and give up in one statement. A fault already
// recorded stays.
bool fail(reading& read, message_fault fault)
{
    if (read.fault == message_fault::none)
        read.fault = fault;
    return false;
}

// On a mismatch the position stays put but a fault is recorded, so optional text has to be looked
// for with substr instead.
bool take(reading& read, std::string_view expected)
{
    if (read.json.substr(read.at, expected.size()) != expected)
        return fail(read, message_fault::not_json);
    read.at += expected.size();
    return true;
}

// Accepts plain decimal digits without sign, fraction or exponent, up to UINT64_MAX.
bool take_number(reading& read, std::uint64_t& number)
{
    const std::size_t first = read.at;
    number = 0;
    while (read.at < read.json.size() && read.json[read.at] >= '0' && read.json[read.at] <= '9') {
        const auto digit = static_cast<std::uint64_t>(read.json[read.at] - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit of 5 gives exactly UINT64_MAX and passes; a 6 lowers the bound to
        // 1844674407370955160 and fails.
        if (read.at - first == MOST_NUMBER_DIGITS || number > (UINT64_MAX - digit) / 10)
            return fail(read, message_fault::not_json);
        number = number * 10 + digit;
        ++read.at;
    }
    const std::size_t digits = read.at - first;
    // A lone 0 passes; no digits at all, or a leading zero as in 07, does not.
    if (digits == 0 || (digits > 1 && read.json[first] == '0'))
        return fail(read, message_fault::not_json);
    return true;
}

bool take_flag(reading& read, bool& flag)
{
    // Whatever is not `true` is then required to be `false`, so other text fails in take.
    flag = read.json.substr(read.at, 4) == "true";
    return take(read, flag ? "true" : "false");
}

bool is_lower_hex(char digit)
{
    return (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f');
}

// Holds only for digits is_lower_hex has accepted.
int hex_value(char digit)
{
    return digit <= '9' ? digit - '0' : digit - 'a' + 10;
}

// An escape as append_json_string writes it: \" \\ or \u00XX for a control.
bool take_escape(reading& read)
{
    const std::string_view rest = read.json.substr(read.at);
    // The caller has already seen the backslash at rest[0].
    if (rest.size() >= 2 && (rest[1] == '"' || rest[1] == '\\')) {
        read.at += 2;
        return true;
    }
    if (rest.size() < 6 || rest.substr(0, 4) != "\\u00" || !is_lower_hex(rest[4]) || !is_lower_hex(rest[5]))
        return fail(read, message_fault::not_json);
    const int code = hex_value(rest[4]) * 16 + hex_value(rest[5]);
    if (code >= 0x20 && code != 0x7F)
        return fail(read, message_fault::not_json);
    read.at += 6;
    return true;
}

// A string of at most `most` bytes once read; its length in `size`. The
// message is known to be UTF-8 already.
bool take_text(reading& read, std::size_t most, std::size_t& size)
{
    if (!take(read, "\""))
        return false;
    size = 0;
    while (read.at < read.json.size() && read.json[read.at] != '"') {
        const auto byte = static_cast<unsigned char>(read.json[read.at]);
        if (byte < 0x20 || byte == 0x7F)
            return fail(read, message_fault::not_json);
        if (byte == '\\' && !take_escape(read))
            return false;
        // take_escape has already moved past an escape; `byte` still holds the character the round
        // began with.
        if (byte != '\\')
            ++read.at;
        // An escape counts as one byte, a multibyte character as each of its bytes: a\"b has size
        // 3. A text of exactly `most` bytes passes.
        if (++size > most)
            return fail(read, message_fault::too_long);
    }
    // Also catches a message that ends before the closing quote.
    return take(read, "\"");
}

// The named fields in their order, each `,"name":value`. A word's number,
// steps back and whether its parts are all empty are noted.
bool take_fields(reading& read, const field* fields, std::size_t count, checked_message& checked, bool& no_text)
{
    for (std::size_t index = 0; index < count; ++index) {
        const field& each = fields[index];
        if (!take(read, ",\"") || !take(read, each.name) || !take(read, "\":"))
            return false;
        std::uint64_t number = 0;
        std::size_t size = 0;
        bool flag = false;
        const bool taken = each.type == field_type::number ? take_number(read, number)
                           : each.type == field_type::flag ? take_flag(read, flag)
                                                           : take_text(read, each.most, size);
        if (!taken)
            return false;
        // Only ever cleared here, so the caller must start it at true.
        if (each.type == field_type::text && size > 0)
            no_text = false;
        // Stored at once, so `checked` may be filled even when a later field fails.
        if (std::string_view(each.name) == "n")
            checked.number = number;
        if (std::string_view(each.name) == "back")
            checked.steps_back = number;
    }
    return true;
}

// A part of a word wider than a view says that another part follows; the
// last part, and a word in one part, say nothing.
constexpr std::string_view MORE_PARTS = ",\"more_after\":true";

bool take_word(reading& read, bool empty, checked_message& checked)
{
    bool no_text = true;
    if (!take(read, "{\"type\":\"word\"") ||
        !take_fields(read, WORD_FIELDS, std::size(WORD_FIELDS), checked, no_text))
        return false;
    // Must come before the test for counts: both begin with a comma and a quote, and take_fields
    // would fail on more_after where it expects shown.
    if (read.json.substr(read.at, MORE_PARTS.size()) == MORE_PARTS)
        read.at += MORE_PARTS.size();
    if (read.json.substr(read.at, 2) == ",\"" &&
        !take_fields(read, WORD_COUNT_FIELDS, std::size(WORD_COUNT_FIELDS), checked, no_text))
        return false;
    if (!take(read, "}"))
        return false;
    // A word needs text in at least one of its three parts; a no_word message needs all three
    // empty.
    return no_text == empty || fail(read, message_fault::wrong_kind);
}

bool take_state(reading& read)
{
    // No state field is named n or back, so nothing would be noted in it.
    checked_message unused;
    bool no_text = true;
    return take(read, "{\"type\":\"state\"") &&
           take_fields(read, STATE_FIELDS, std::size(STATE_FIELDS), unused, no_text) && take(read, "}");
}

// At most the CONTEXT_WORDS words show_context gives; none on resume.
bool take_context(reading& read, bool ended)
{
    if (!take(read, "{\"type\":\"context\",\"words\":["))
        return false;
    std::size_t words = 0;
    while (read.at < read.json.size() && read.json[read.at] != ']') {
        std::size_t size = 0;
        // A comma is demanded before every word but the first, and a word after every comma, so a
        // trailing comma fails at the bracket.
        if ((words > 0 && !take(read, ",")) || !take_text(read, MOST_WORD_TEXT, size))
            return false;
        if (++words > CONTEXT_WORDS)
            return fail(read, message_fault::too_long);
    }
    if (!take(read, "]}"))
        return false;
    return (words == 0) == ended || fail(read, message_fault::wrong_kind);
}

// Steps by whole characters; a decoded length of 0 marks a bad sequence. Empty input passes here
// and fails later as not_json.
bool is_utf8(std::string_view json)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(json.data());
    for (std::size_t at = 0; at < json.size();) {
        char32_t code_point = 0;
        const std::size_t length = decode_utf8(bytes + at, json.size() - at, code_point);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

// The type the message names, for one whose shape does not fit its subject.
bool names_another_type(std::string_view json, message_kind kind)
{
    const bool word = kind == message_kind::word || kind == message_kind::no_word;
    const bool context = kind == message_kind::context || kind == message_kind::context_ended;
    const char* own = word ? "{\"type\":\"word\"" : context ? "{\"type\":\"context\"" : "{\"type\":\"state\"";
    // The prefix is 9 characters long, and `own` includes the closing quote, so a type of "words"
    // counts as another type than "word". Text without the prefix is left for the take functions
    // to refuse as not_json.
    return json.substr(0, 9) == "{\"type\":\"" && json.substr(0, std::string_view(own).size()) != own;
}

} // namespace

const char* message_fault_text(message_fault fault)
{
    switch (fault) {
    case message_fault::not_utf8:
        return "not UTF-8";
    case message_fault::not_json:
        return "not one JSON object as a publisher writes it";
    case message_fault::wrong_kind:
        return "not of the kind its subject names";
    case message_fault::too_long:
        return "longer than the listener's own";
    case message_fault::none:
        break;
    }
    return "";
}

message_fault check_published_message(message_kind kind, std::string_view json, checked_message& checked)
{
    // Cleared first, so no values from an earlier message survive a failure.
    checked = {};
    if (!is_utf8(json))
        return message_fault::not_utf8;
    if (names_another_type(json, kind))
        return message_fault::wrong_kind;
    reading read {json};
    bool taken = false;
    switch (kind) {
    case message_kind::word:
    case message_kind::no_word:
        taken = take_word(read, kind == message_kind::no_word, checked);
        break;
    case message_kind::state:
        taken = take_state(read);
        break;
    case message_kind::context:
    case message_kind::context_ended:
        taken = take_context(read, kind == message_kind::context_ended);
        break;
    // No text is accepted for these kinds.
    case message_kind::counts:
    case message_kind::counts_sent:
        return message_fault::wrong_kind;
    }
    // Nothing may follow the closing brace, not even a newline.
    if (taken && read.at != json.size())
        return message_fault::not_json;
    return taken ? message_fault::none : read.fault;
}
