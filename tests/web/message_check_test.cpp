// A follower relays only what a publisher could have sent: the messages the
// web view's own writers make are taken whatever their text holds, and
// anything else is dropped with the reason.
#include "views/web/message_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Makes the text of one whole word through the listener's own writer, so a row built with it
// follows any change in the format without an edit here. With all three texts empty the same
// writer makes the no_word message, as the no_word and empty_word_as_word rows rely on.
std::string word_message(const char* before, const char* focus, const char* after, std::uint64_t number,
                         std::size_t back)
{
    // Filled by position: the number comes before the steps back, the reverse of neither being
    // noticed by the compiler, since both are plain integers. The stepped_back row, for example,
    // is number 3 with 4 steps back.
    presented_word word {before, focus, after, 250000, number, back, false};
    std::string json;
    write_word_message(word, json);
    return json;
}

// The first part of a word wider than a view, another part to follow.
std::string first_part_message(const char* focus, const char* after, std::uint64_t number)
{
    // The positional list stops before more_after, which is then set by name. The flag is a field
    // that a message carries only when true: the more_after_false row shows that spelling it out
    // as false is refused, so a whole word has to leave it out.
    presented_word word {"", focus, after, 250000, number, 0, false};
    word.more_after = true;
    std::string json;
    write_word_message(word, json);
    return json;
}

// Only the peer and the report vary, being the texts that rows fill with quotes, broken UTF-8 or
// too many bytes. The other fields stay the same, so a fault in a row comes from one of these two.
std::string state_message(const char* peer, const char* report)
{
    // Also by position, so a member put in the middle of presentation_state would shift the values
    // after it, and many of them are numbers that would still compile.
    presentation_state state {peer, "127.0.0.1:32767 192.0.2.7:32767", 12, 300, 290, 5, true, 2, 1, report};
    std::string json;
    write_state_message(state, json);
    return json;
}

// Repeats one word `count` times. A count of 0 makes the message that ends a context, which is
// checked under context_ended and refused under context.
std::string context_message(std::size_t count, const char* each)
{
    // Holds copies of one pointer, not of the text, so `each` has to outlive the call to the
    // writer. The rows pass string literals.
    std::vector<const char*> words(count, each);
    std::string json;
    write_context_message(words.data(), count, json);
    return json;
}

// One row: a message, the kind it is said to be, and the verdict expected. The table uses it for
// messages that are taken as well as for those that are dropped.
struct message_case {
    // Becomes the end of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* name;
    // The kind the message arrives under, which need not be the one its text declares. The
    // wrong_kind rows are those where the two disagree or where the kind is never taken.
    message_kind kind;
    std::string json;
    message_fault fault;
};

// Exactly at the limit for one part, each 'x' being one byte. It has to stand above CASES: objects
// in one file are initialised in order, and the table calls c_str() on it while being built.
const std::string LONGEST_PART(MOST_WORD_BYTES * 4, 'x');
// One byte past the limit, so that together with LONGEST_PART it pins the boundary from both
// sides.
const std::string PART_TOO_LONG(MOST_WORD_BYTES * 4 + 1, 'x');

// Built before main, writers included. Some bad rows edit a good message so that little else
// differs: truncated keeps 40 characters, ending just after the "focus" name and before its colon,
// and field_added inserts ahead of the closing brace. raw_control swaps the six characters of an
// escape for the raw byte; were the escape not found, replace would throw before any test ran. In
// number_past_64_bits the number is 2 to the 64th, one more than a std::uint64_t holds. In
// backslash_before_u the reader's text has a real backslash, which the writer escapes, so it is
// taken.
const message_case CASES[] = {
    // What the writers make, whatever the reader's text holds.
    {"plain_word", message_kind::word, word_message("", "T", "he", 7, 0), message_fault::none},
    {"quotes_and_backslashes", message_kind::word, word_message("\"q", "u", "o\\ted", 8, 0), message_fault::none},
    {"controls_escaped", message_kind::word, word_message("a\x01", "\x7f", "\n", 9, 0), message_fault::none},
    {"markup_as_text", message_kind::word, word_message("<scr", "i", "pt>", 9, 0), message_fault::none},
    {"other_scripts", message_kind::word, word_message("\u6f22", "\u5b57", "e\u0301\U0001F600", 10, 0),
     message_fault::none},
    {"stepped_back", message_kind::word, word_message("o", "n", "e", 3, 4), message_fault::none},
    {"words_together", message_kind::word, word_message("one t", "w", "o three", 13, 0), message_fault::none},
    {"longest_part", message_kind::word, word_message("", LONGEST_PART.c_str(), "", 11, 0), message_fault::none},
    {"word_with_counts", message_kind::word,
     R"({"type":"word","n":7,"before":"","focus":"T","after":"he","ms":250,"back":0,"rtl":false,"oldest":false,)"
     R"("shown":12,"rate":290,"running_s":5})",
     message_fault::none},
    {"first_part_of_a_long_word", message_kind::word, first_part_message("e", "xtraordinaril", 13),
     message_fault::none},
    {"first_part_with_counts", message_kind::word,
     R"({"type":"word","n":7,"before":"extr","focus":"a","after":"ordinaril","ms":80,"back":0,"rtl":false,)"
     R"("oldest":false,"more_after":true,"shown":7,"rate":857,"running_s":0})",
     message_fault::none},
    {"no_word", message_kind::no_word, word_message("", "", "", 12, 0), message_fault::none},
    {"state", message_kind::state, state_message("192.0.2.1:40000", "a \"report\""), message_fault::none},
    {"state_between_clients", message_kind::state, state_message("", ""), message_fault::none},
    {"state_of_words_together", message_kind::state,
     R"({"type":"state","peer":"","waiting_on":"","shown":0,"wpm":300,"words":3,"rate":0,"running_s":0,)"
     R"("paused":false,"viewers":0,"queued":0,"report":""})",
     message_fault::none},
    {"state_without_its_words", message_kind::state,
     R"({"type":"state","peer":"","waiting_on":"","shown":0,"wpm":300,"rate":0,"running_s":0,)"
     R"("paused":false,"viewers":0,"queued":0,"report":""})",
     message_fault::not_json},
    {"context_of_twelve", message_kind::context, context_message(CONTEXT_WORDS, "w\u00f6rd"), message_fault::none},
    {"context_ended", message_kind::context_ended, context_message(0, ""), message_fault::none},
    // Not UTF-8: a stray byte, an overlong form, a surrogate, a sequence cut short.
    {"stray_byte", message_kind::word, word_message("", "\xff", "", 7, 0), message_fault::not_utf8},
    {"overlong_form", message_kind::word, word_message("", "\xc0\xaf", "", 7, 0), message_fault::not_utf8},
    {"surrogate", message_kind::word, word_message("", "\xed\xa0\x80", "", 7, 0), message_fault::not_utf8},
    {"cut_short", message_kind::state, state_message("\xe6\xbc", ""), message_fault::not_utf8},
    // Not one object as the writers make it.
    {"truncated", message_kind::word, word_message("", "T", "he", 7, 0).substr(0, 40), message_fault::not_json},
    {"plain_text", message_kind::word, "hello, viewers", message_fault::not_json},
    {"empty", message_kind::state, "", message_fault::not_json},
    {"two_lines", message_kind::word, word_message("", "T", "he", 7, 0) + "\n" + word_message("", "a", "", 8, 0),
     message_fault::not_json},
    {"space_after", message_kind::context_ended, context_message(0, "") + " ", message_fault::not_json},
    {"number_as_text", message_kind::word,
     R"({"type":"word","n":"7","before":"","focus":"T","after":"","ms":250,"back":0,"rtl":false,"oldest":false})",
     message_fault::not_json},
    {"negative_number", message_kind::word,
     R"({"type":"word","n":-7,"before":"","focus":"T","after":"","ms":250,"back":0,"rtl":false,"oldest":false})",
     message_fault::not_json},
    {"leading_zero", message_kind::word,
     R"({"type":"word","n":07,"before":"","focus":"T","after":"","ms":250,"back":0,"rtl":false,"oldest":false})",
     message_fault::not_json},
    {"number_past_64_bits", message_kind::word,
     R"({"type":"word","n":18446744073709551616,"before":"","focus":"T","after":"","ms":250,"back":0,"rtl":false,)"
     R"("oldest":false})",
     message_fault::not_json},
    {"flag_as_number", message_kind::word,
     R"({"type":"word","n":7,"before":"","focus":"T","after":"","ms":250,"back":0,"rtl":1,"oldest":false})",
     message_fault::not_json},
    {"more_after_false", message_kind::word,
     R"({"type":"word","n":7,"before":"","focus":"T","after":"","ms":250,"back":0,"rtl":false,"oldest":false,)"
     R"("more_after":false})",
     message_fault::not_json},
    {"field_missing", message_kind::word,
     R"({"type":"word","n":7,"before":"","focus":"T","after":"","ms":250,"rtl":false,"oldest":false})",
     message_fault::not_json},
    {"field_added", message_kind::state,
     state_message("", "").insert(state_message("", "").size() - 1, R"(,"html":"<b>")"), message_fault::not_json},
    {"raw_control", message_kind::state,
     state_message("", "a\x01").replace(state_message("", "a\x01").find("\\u0001"), 6, "\x01"),
     message_fault::not_json},
    {"backslash_before_u", message_kind::state, state_message("", "a\\u0041"), message_fault::none},
    {"letter_escaped", message_kind::state,
     R"({"type":"state","peer":"\u0041",)" + state_message("", "").substr(25), message_fault::not_json},
    {"newline_escaped_short", message_kind::context, R"({"type":"context","words":["a\nb"]})",
     message_fault::not_json},
    {"words_not_texts", message_kind::context, R"({"type":"context","words":[1,2]})", message_fault::not_json},
    // Not of the kind its subject names, or a kind no publisher sends.
    {"state_as_word", message_kind::word, state_message("", ""), message_fault::wrong_kind},
    {"empty_word_as_word", message_kind::word, word_message("", "", "", 7, 0), message_fault::wrong_kind},
    {"word_as_no_word", message_kind::no_word, word_message("", "T", "", 7, 0), message_fault::wrong_kind},
    {"words_as_context_ended", message_kind::context_ended, context_message(1, "a"), message_fault::wrong_kind},
    {"no_words_as_context", message_kind::context, context_message(0, ""), message_fault::wrong_kind},
    {"unknown_type", message_kind::state, R"({"type":"script","src":"x"})", message_fault::wrong_kind},
    {"counts", message_kind::counts, state_message("", ""), message_fault::wrong_kind},
    // Longer than the listener's own.
    {"part_too_long", message_kind::word, word_message("", PART_TOO_LONG.c_str(), "", 7, 0),
     message_fault::too_long},
    {"context_of_thirteen", message_kind::context, context_message(CONTEXT_WORDS + 1, "a"),
     message_fault::too_long},
    {"context_of_100000", message_kind::context, context_message(100000, "word"), message_fault::too_long},
    {"peer_too_long", message_kind::state, state_message("192.0.2.1:400001234567", ""), message_fault::too_long},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// message_case. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const message_case& row, std::ostream* out)
{
    *out << row.name;
}

// Adds nothing of its own; TEST_P needs a fixture class that carries the parameter type.
class published_messages : public ::testing::TestWithParam<message_case> {};

TEST_P(published_messages, are_taken_only_as_a_publisher_writes_them)
{
    const message_case& row = GetParam();
    checked_message checked;
    // The streamed part is evaluated only on failure, so the second check, made to get the fault's
    // text, costs a passing row nothing. The message is cut to 300 characters because
    // context_of_100000 alone runs to some 700,000.
    EXPECT_EQ(check_published_message(row.kind, row.json, checked), row.fault)
        << message_fault_text(check_published_message(row.kind, row.json, checked)) << "\n"
        << row.json.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(cases, published_messages, ::testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<message_case>& row) {
                             // Names each test after its row instead of its index, so adding a row
                             // in the middle renames no other test, and one row can be picked with
                             // a filter.
                             return std::string(row.param.name);
                         });

// A plain TEST, without a parameter. It runs in the suite published_messages, while the rows above
// run in cases/published_messages, so a filter for one does not match the other by its full name.
TEST(published_messages, a_word_tells_its_number_and_steps_back)
{
    checked_message checked;
    // Asserted rather than expected, because the two fields read below mean something only once
    // the message has been taken.
    ASSERT_EQ(check_published_message(message_kind::word, word_message("o", "n", "e", 4242, 3), checked),
              message_fault::none);
    // The number and the steps back differ, 4242 and 3, so a checker that mixed up the two fields
    // would fail here.
    EXPECT_EQ(checked.number, 4242U);
    EXPECT_EQ(checked.steps_back, 3U);
}

} // namespace
