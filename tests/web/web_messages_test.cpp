// The JSON the page is sent and the commands it may send back.
#include "views/web/web_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the text exchanged with a page by calling its writers and its command reader directly,
// with no socket. Word, state and context messages are built from plain values and compared as
// strings, so field order and escaping count as well as content. Counts are added to a word
// message already written. Commands go the other way, from text to an enum value, and near misses
// must be refused.
TEST(web_messages, a_word_is_json_whatever_its_text_holds)
{
    struct word_case {
        const char* before;
        const char* focus;
        const char* after;
        const char* expected_parts;
    };
    const word_case cases[] = {
        {"", "T", "he", R"("before":"","focus":"T","after":"he")"},
        {"\"q", "u", "oted\\", R"("before":"\"q","focus":"u","after":"oted\\")"},
        {"<scr", "i", "pt>", R"("before":"<scr","focus":"i","after":"pt>")"},
        {"a\x01", "\x7f", "\n", R"("before":"a\u0001","focus":"\u007f","after":"\u000a")"},
        {"\u6f22", "\u5b57", "e\u0301", "\"before\":\"\u6f22\",\"focus\":\"\u5b57\",\"after\":\"e\u0301\""},
    };
    for (const word_case& tried : cases) {
        // The time is given in microseconds and sent in milliseconds: 250000 becomes "ms":250.
        presented_word word {tried.before, tried.focus, tried.after, 250000, 7, 0, false};
        std::string json;
        write_word_message(word, json);
        EXPECT_EQ(json, std::string("{\"type\":\"word\",\"n\":7,") + tried.expected_parts +
                            ",\"ms\":250,\"back\":0,\"rtl\":false,\"oldest\":false}");
    }
    presented_word stepped_back {"\u05e9\u05dc", "\u05d5", "\u05dd", 400000, 12, 3, true};
    stepped_back.oldest = true;
    std::string json;
    write_word_message(stepped_back, json);
    // The closing brace is part of the search, so this also shows that more_after is left out
    // while it is false.
    EXPECT_NE(json.find(R"("ms":400,"back":3,"rtl":true,"oldest":true})"), std::string::npos) << json;
    presented_word first_part {"Donau", "d", "ampfschiff", 400000, 13, 0, false};
    first_part.more_after = true;
    write_word_message(first_part, json);
    EXPECT_NE(json.find(R"("oldest":false,"more_after":true})"), std::string::npos) << json;
}

TEST(web_messages, the_state_and_the_context_carry_every_field)
{
    // The numbers all differ, so two fields written in each other's place would fail the
    // comparison.
    presentation_state state {"192.0.2.1:40000", "127.0.0.1:32767", 12, 300, 290, 5, true, 2, 1, "a \"report\""};
    state.words_at_a_time = 3;
    std::string json;
    write_state_message(state, json);
    EXPECT_EQ(json, R"({"type":"state","peer":"192.0.2.1:40000","waiting_on":"127.0.0.1:32767","shown":12,)"
                    R"("wpm":300,"words":3,"rate":290,"running_s":5,"paused":true,"viewers":2,"queued":1,)"
                    R"("report":"a \"report\""})");

    const char* const words[] = {"one", "<two>", "th\"ree"};
    // The string still holds the state message; the exact comparison below passes only if the
    // writer replaces it.
    write_context_message(words, 3, json);
    EXPECT_EQ(json, R"({"type":"context","words":["one","<two>","th\"ree"]})");
    // A null array is allowed with a count of 0 and gives an empty list.
    write_context_message(nullptr, 0, json);
    EXPECT_EQ(json, R"({"type":"context","words":[]})");
}

TEST(web_messages, a_words_message_carries_the_counts_that_change_with_it)
{
    presented_word word {"", "T", "he", 250000, 7, 0, false};
    presentation_state state {"192.0.2.1:40000", "127.0.0.1:32767", 12, 300, 290, 5, false, 2, 1, ""};
    std::string json;
    write_word_message(word, json);
    // The counts go inside the object, before its closing brace, so the word message must be
    // written first.
    add_word_counts(state, json);
    EXPECT_EQ(json, R"({"type":"word","n":7,"before":"","focus":"T","after":"he","ms":250,"back":0,"rtl":false,)"
                    R"("oldest":false,"shown":12,"rate":290,"running_s":5})");
}

TEST(web_messages, a_page_command_is_one_exact_word)
{
    struct command_case {
        const char* text;
        bool known;
        presentation_command command;
    };
    const command_case cases[] = {
        {"toggle", true, presentation_command::toggle_pause},
        {"pause", true, presentation_command::pause},
        {"resume", true, presentation_command::resume},
        {"faster", true, presentation_command::faster},
        {"slower", true, presentation_command::slower},
        {"back", true, presentation_command::step_back},
        {"forward", true, presentation_command::step_forward},
        {"words1", true, presentation_command::one_word},
        {"words2", true, presentation_command::two_words},
        {"words3", true, presentation_command::three_words},
        {"words4", false, {}},
        {"words", false, {}},
        {"", false, {}},
        {"Pause", false, {}},
        {"pause ", false, {}},
        {"quit", false, {}},
        {"viewers", false, {}},
    };
    for (const command_case& tried : cases) {
        // No accepted text stands for quit, so a command left unset shows as a mismatch.
        presentation_command command = presentation_command::quit;
        EXPECT_EQ(read_page_command(tried.text, command), tried.known) << tried.text;
        if (tried.known) {
            EXPECT_EQ(command, tried.command) << tried.text;
        }
    }
    presentation_command command = presentation_command::quit;
    // The length of 6 keeps the NUL in the view; without it the text would end at "pause" and be
    // accepted.
    EXPECT_FALSE(read_page_command(std::string_view("pause\0", 6), command));
}

} // namespace
