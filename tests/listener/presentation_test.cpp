// The presentation on a clock of the test's own, told to a view that only
// notes what it is told: the showing times, the focus letter, pause, the
// step back, the parts of a word too wide.
#include "display/presentation.h"
#include "loop.h"
#include "options.h"
#include "report.h"
#include "support/reader_text_cases.h"
#include "views/view_table.h"

#include <gtest/gtest.h>

#include "text/hyphenation.h"
#include "text/icu_calls.h"

#include <algorithm>
#include <deque>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

// The loop's clock, the deadlines and the showing times are in microseconds, so 200 * MS is a
// word's 200 ms.
constexpr std::uint64_t MS = 1000;

// The time the loop and the presentation go by here, in microseconds. No real time passes in these
// tests: the clock moves when open(), hold(), pass(), leave() or a test itself changes this value,
// so the durations can be compared exactly.
std::uint64_t fake_now = 0;

std::uint64_t fake_clock()
{
    return fake_now;
}

// A copy of one presented_word, its three pieces as strings of its own, so that a test can compare
// it after later words have been told. The fields stand in the order in which note_word and
// note_word_in_ascii list their values, so the three have to change together.
struct seen_word {
    std::string before;
    std::string focus;
    std::string after;
    std::uint64_t showing_us;
    std::uint64_t number;
    std::size_t steps_back;
    bool right_to_left;
    bool more_after;

    std::string whole() const
    {
        return before + focus + after;
    }
};

// What the first view was told, together with what a test makes that view give back: the commands
// it will hand over and its width. open() resets it as one value, so nothing is carried over from
// an earlier opening.
struct noted {
    std::vector<seen_word> words;
    presentation_state state;
    std::vector<std::string> context;
    std::deque<presentation_command> commands;
    std::size_t columns;
};

noted seen;

void take_input(command_sink act)
{
    // Hands over all the queued commands in one call, oldest first, and removes each after it has
    // been acted on. The queue is left empty, so a command is given once however often the loop
    // runs afterwards.
    while (!seen.commands.empty()) {
        act(seen.commands.front(), 0);
        seen.commands.pop_front();
    }
}

void note_word(const presented_word& word)
{
    seen.words.push_back({word.before, word.focus, word.after, word.showing_us, word.number, word.steps_back,
                          word.right_to_left, word.more_after});
}

void note_state(const presentation_state& state)
{
    seen.state = state;
}

void note_context(const char* const* words, std::size_t count)
{
    // Copies the words and replaces the earlier context. A count of 0 leaves it empty, which is
    // how the tests see that the context is taken away on resume.
    seen.context.assign(words, words + count);
}

void close_nothing() {}

void report_nowhere(const char*) {}

// A second view, that shows ASCII only.
std::vector<seen_word> seen_in_ascii;

// Notes into a list of its own, so that entry n here and entry n in seen.words can be compared as
// two forms of the same word.
void note_word_in_ascii(const presented_word& word)
{
    seen_in_ascii.push_back({word.before, word.focus, word.after, word.showing_us, word.number, word.steps_back,
                             word.right_to_left, word.more_after});
}

void note_nothing(const presentation_state&) {}

void note_no_context(const char* const*, std::size_t) {}

bool shows_ascii_only()
{
    return true;
}

// The width is read from seen when the presentation asks, so open() has to set it before it opens
// the presentation. The tests that leave it at 0 expect no splitting for width.
std::size_t columns()
{
    return seen.columns;
}

// Drives a presentation by hand: a test calls open(), sends words with present(), and lets time
// pass with hold() or pass(). There is no SetUp that opens it, because the speed, the width, the
// views and the words at a time differ from test to test, and some tests open more than once.
class presentation_of_words : public testing::Test {
protected:
    void open(std::uint64_t words_per_minute, std::size_t view_columns = 0, bool and_an_ascii_view = false,
              std::uint64_t words_at_a_time = 1)
    {
        // The records are emptied before the presentation opens, not after, because opening it and
        // connecting the client already tells the views a word without text. That entry stays at
        // the front of seen.words, which is why a test may call back() before it presents
        // anything, and why some start at index 1 or skip empty words.
        seen = {};
        seen_in_ascii.clear();
        seen.columns = view_columns;
        // The clock goes back to the same second at each opening, before the loop and the
        // presentation are given it, so that a test that opens several times starts from equal
        // conditions.
        fake_now = 1000 * MS;
        set_report_sink(report_nowhere);
        view noting {
            .input = NO_SOCKET,
            .take_input = take_input,
            .show_word = note_word,
            .show_state = note_state,
            .show_context = note_context,
            .close = close_nothing,
            .word_columns = columns,
        };
        // Both views are built each time, and the count given to open_presentation decides whether
        // the second one takes part. That second view states no width, so the parts of a wide word
        // follow from the first view's columns alone.
        const view views[] = {noting, view {
                                          .input = NO_SOCKET,
                                          .take_input = nullptr,
                                          .show_word = note_word_in_ascii,
                                          .show_state = note_nothing,
                                          .show_context = note_no_context,
                                          .close = close_nothing,
                                          .ascii_only = shows_ascii_only,
                                      }};
        // Puts the loop on the test's clock and rids it of what an earlier opening left there.
        // This comes before open_presentation, since clearing afterwards would also take away what
        // the new presentation needs from the loop.
        loop_clear(fake_clock);
        open_presentation(views, and_an_ascii_view ? 2 : 1, {words_per_minute, false, words_at_a_time}, shown_);
        std::uint32_t loopback = 0;
        ASSERT_TRUE(parse_ipv4("127.0.0.1", loopback));
        shown_.waiting(loopback, 32767);
        shown_.client_connected("127.0.0.1:40000");
    }

    // Also runs after a test that was skipped before it called open(): shown_ then still has its
    // null close, and there is nothing to close. A test that has closed the presentation for good
    // sets the pointer to null for the same reason.
    void TearDown() override
    {
        if (shown_.close != nullptr)
            shown_.close();
        set_report_sink(report_to_standard_error);
    }

    void present(const std::string& word)
    {
        // The bytes go with their length, as they would from the feed, so the word needs no
        // terminating zero.
        shown_.present_word(reinterpret_cast<const unsigned char*>(word.data()), word.size());
    }

    // Lets the time pass as the listener's wait would, until the word may
    // be answered; the time that took.
    std::uint64_t hold()
    {
        // Each turn jumps the clock to the loop's next deadline, never backwards, and lets the
        // loop act on it. A word that is not held gives 0, which the group tests read as "answered
        // at once". The limit on turns ends the loop if a word is never released. Tests that stay
        // paused use pass() instead, because there is then no deadline to jump to.
        std::uint64_t started = fake_now;
        for (int ticks = 0; shown_.word_held() && ticks < 100000; ++ticks) {
            std::uint64_t next = loop_next_due_us();
            fake_now = next > fake_now ? next : fake_now;
            loop_call_every();
        }
        return fake_now - started;
    }

    // w1 to w`count`, each shown for its time and answered.
    void show_numbered_words(int count)
    {
        for (int number = 1; number <= count; ++number) {
            present("w" + std::to_string(number));
            hold();
        }
    }

    void command(presentation_command what)
    {
        // The command waits in the view's queue until the loop runs the presentation, which
        // fetches it through take_input. So it takes the path of a key pressed in a real view, and
        // has taken effect when this returns.
        seen.commands.push_back(what);
        loop_call_every();
    }

    void pass(std::uint64_t microseconds)
    {
        // The loop is called once, at the end of the span, however many deadlines lie within it. A
        // test that wants to see each of several parts in turn passes their times one by one, as
        // two calls of 200 ms rather than one of 400.
        fake_now += microseconds;
        loop_call_every();
    }

    // Value-initialised, so its function pointers are null until open() fills them; TearDown
    // relies on that.
    display shown_ {};
};

struct timed_word {
    const char* word;
    std::uint64_t showing_ms;
};

// At 300 words a minute the interval is 60000 / 300 = 200 ms. The table shows the extras being
// added, not multiplied: half an interval for a clause mark or for 9 to 12 characters, a whole one
// for a sentence's end or for 13 and more. The quoted word has 9 characters and a full stop: 200 +
// 100 + 200 = 500 ms, where multiplying 1.5 by 2 would give 600.
TEST_F(presentation_of_words, shows_each_word_for_the_time_its_shape_gives_it)
{
    const timed_word words[] = {
        {"word", 200},
        {"end.", 400},
        {"clause,", 300},
        {"semi;", 300},
        {"\"quoted.\"", 500}, // 9 characters, the quotes among them
        {"(aside.)", 400},
        {"eightish", 200},      // 8 characters: not long yet
        {"ninefold", 200},      // 8
        {"nineteens", 300},     // 9: long
        {"twelveletter", 300},  // 12
        {"thirteenchars", 400}, // 13: very long
        {"extraordinarily.", 600},
        {"e\xcc\x81t\xc3\xa9s", 200}, // 4 characters, 8 bytes
        {"e\xcc\x81"
         "e\xcc\x81"
         "e\xcc\x81"
         "e\xcc\x81"
         "e\xcc\x81"
         "e\xcc\x81"
         "e\xcc\x81"
         "e\xcc\x81",
         200},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x80\x82", 400}, // Japanese, ending a sentence
        // Every script's marks pause as "." and "," do.
        {"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\xd8\x9f", 400},         // Arabic question mark
        {"\xe1\x9e\x9f\xe1\x9e\xbd\xe1\x9e\x9f\xe1\x9f\x94", 400}, // Khmer khan
        {"\xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87\xe0\xa5\xa4",
         400},                                                     // Devanagari danda
        {"\xe0\xa6\x86\xe0\xa6\xae\xe0\xa6\xbf\xe0\xa5\xa4", 400}, // Bengali, with the same danda
        {"\xe1\x88\xb0\xe1\x88\x8b\xe1\x88\x9d\xe1\x8d\xa2", 400}, // Ethiopic full stop
        {"\xe0\xbc\x80\xe0\xbd\xa2\xe0\xbc\x8d", 300},     // Tibetan shad, which Unicode counts as a clause mark
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d?", 400},        // Hebrew with a question mark
        {"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\xd8\x8c", 300}, // Arabic comma
        {"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85\xd8\x9b", 300}, // Arabic semicolon
        {"\xe1\x88\xb0\xe1\x88\x8b\xe1\x88\x9d\xe1\x8d\xa3", 300}, // Ethiopic comma
        {"\xe4\xbd\x86\xef\xbc\x8c", 300},                         // full-width comma
        {"then\xe2\x80\x94", 300},                                 // an em dash between clauses
        {"well-", 200},                                            // a hyphen is no pause
        {"\xc2\xbfqu\xc3\xa9?\xc2\xbb", 400},                      // a closing guillemet passed by
        {"wait\xe2\x80\xa6", 400},
        {"(a)", 200}, // a bracket closes, but nothing ends
    };
    open(300);
    for (const timed_word& word : words) {
        SCOPED_TRACE(word.word);
        present(word.word);
        ASSERT_FALSE(seen.words.empty());
        // The time told to the view and the time the answer is held back are checked apart, since
        // a view could be told one and the sender paced by another. No time passes between one
        // word's answer and the next word, so each is held for its full time.
        EXPECT_EQ(seen.words.back().showing_us, word.showing_ms * MS);
        EXPECT_EQ(hold(), word.showing_ms * MS);
    }
}

TEST_F(presentation_of_words, runs_at_the_default_speed_and_counts_the_rate_shown)
{
    const char* arguments[] = {"display_listener", "--screen"};
    listener_options options {};
    // The speed comes from the parsed options and not from a number written here, so a changed
    // default is noticed at the next check. The cast is there because parse_options takes the
    // arguments as main() gets them, without const.
    ASSERT_EQ(parse_options(2, const_cast<char**>(arguments), LISTENER_VIEWS, options), parse_result::run);
    EXPECT_EQ(options.words_per_minute, 300u);
    open(options.words_per_minute);
    for (int pair = 0; pair < 10; ++pair) {
        present("a.");
        hold();
        present("b");
        hold();
    }
    // 20 words in 10 x (400 + 200) ms.
    EXPECT_EQ(seen.state.words_per_minute, 300u);
    // The 21st word counts as shown as soon as it arrives, but the rate is that of the 20 words
    // whose time has run: 20 in 6 s is 200 a minute, where 21 would make it 210. The rate lies
    // below the 300 asked for because half of the words end a sentence and take 400 ms.
    present("c");
    EXPECT_EQ(seen.state.words_shown, 21u);
    EXPECT_EQ(seen.state.rate_shown, 200u);
    EXPECT_EQ(seen.state.running_s, 6u);
}

// The rule that keeps the pace off the network: a word that follows its
// answer at once counts its time from that answer.
TEST_F(presentation_of_words, counts_a_word_that_follows_at_once_from_the_answer_before)
{
    open(300);
    present("one");
    EXPECT_EQ(hold(), 200 * MS);
    fake_now += 30 * MS; // the round trip, within a quarter of the next word's time
    // A quarter of this word's 200 ms is 50 ms, and the 30 ms gap is within it. The gap is
    // therefore taken off the word's own time, 200 - 30 = 170, and the pace stays at one word in
    // 200 ms.
    present("two");
    EXPECT_EQ(hold(), 170 * MS);
    fake_now += 60 * MS; // longer: the next word's time counts from its arrival
    // The gap of 60 ms is more than the 50 allowed, so nothing is taken off and the word gets its
    // whole 200 ms.
    present("three");
    EXPECT_EQ(hold(), 200 * MS);
}

TEST_F(presentation_of_words, shows_the_reader_text_cut_at_its_focus_character)
{
    const std::vector<reader_text_case> cases = read_reader_text_cases(READER_TEXT_CASES);
    // A table that is missing or cut short would let the loop below pass without checking
    // anything, so a least number of rows is asked for first.
    ASSERT_GE(cases.size(), 5u) << READER_TEXT_CASES;
    open(300);
    for (const reader_text_case& row : cases) {
        SCOPED_TRACE(row.name);
        present(row.sent);
        EXPECT_EQ(seen.words.back().whole(), row.shown);
        EXPECT_EQ(seen.words.back().focus, row.focus);
        hold();
    }
}

TEST_F(presentation_of_words, tells_every_view_the_same_word_in_the_form_it_can_show)
{
    open(300, 0, true);
    // The literal is split before the e because a hexadecimal escape takes in as many hexadecimal
    // digits as follow it: written together, the e would become part of the byte's value.
    present("Gr\xc3\xbc\xc3\x9f"
            "e\\");
    ASSERT_EQ(seen.words.size(), seen_in_ascii.size());
    EXPECT_EQ(seen.words.back().whole(), "Gr\xc3\xbc\xc3\x9f"
                                         "e\\");
    EXPECT_EQ(seen_in_ascii.back().whole(), R"(Gr\xc3\xbc\xc3\x9fe\\)");
    EXPECT_EQ(seen_in_ascii.back().focus, R"(\xc3)"); // the 3rd of 8 characters, an escape whole
    EXPECT_EQ(seen_in_ascii.back().number, seen.words.back().number);
    // The word has 6 characters as a reader sees it, which is not long. Its escaped form is 21
    // characters wide, which would count as very long and give 400 ms if the time were taken from
    // what this view shows.
    EXPECT_EQ(seen_in_ascii.back().showing_us, 200 * MS) << "timed by the characters a reader reads";
}

TEST_F(presentation_of_words, tells_a_right_to_left_word_by_its_first_strong_character)
{
    open(300);
    // Brackets and digits have no strong direction and are passed over, so "(" and "1" leave the
    // decision to the letter after them. The last row has an Arabic letter too, but the Latin one
    // before it has already decided.
    const std::pair<const char*, bool> words[] = {{"\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", true},
                                                  {"(\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d)", true},
                                                  {"abc", false},
                                                  {"1\xd8\xb3", true},
                                                  {"a\xd8\xb3", false}};
    for (const auto& [word, right_to_left] : words) {
        present(word);
        EXPECT_EQ(seen.words.back().right_to_left, right_to_left) << word;
        hold();
    }
}

TEST_F(presentation_of_words, holds_the_word_while_paused_and_starts_its_time_over_on_resume)
{
    open(300);
    present("word");
    // Counted after the word has been told once. The check at the end of this half finds the same
    // count, so neither the pause nor the resume may tell the view the word again.
    const std::size_t told = seen.words.size();
    pass(150 * MS);
    command(presentation_command::pause);
    EXPECT_TRUE(seen.state.paused);
    for (int second = 0; second < 5; ++second) {
        pass(1000 * MS);
        EXPECT_TRUE(shown_.word_held());
    }
    EXPECT_EQ(loop_next_due_us(), NO_DEADLINE) << "no deadline while paused";
    command(presentation_command::resume);
    EXPECT_FALSE(seen.state.paused);
    // 150 of the word's 200 ms had run before the pause. The full 200 are due again, not the 50
    // that were left, because a reader who comes back has to find the word anew.
    EXPECT_EQ(hold(), 200 * MS);
    EXPECT_EQ(seen.words.size(), told) << "the word shown once, as it arrived";

    // A word that arrives while paused is shown, and held until the resume.
    command(presentation_command::toggle_pause);
    present("next");
    EXPECT_EQ(seen.words.back().whole(), "next");
    pass(1000 * MS);
    EXPECT_TRUE(shown_.word_held());
    command(presentation_command::toggle_pause);
    EXPECT_EQ(hold(), 200 * MS);
}

TEST_F(presentation_of_words, steps_back_through_the_words_shown_and_resumes_with_the_clients_next)
{
    open(300);
    show_numbered_words(5);
    present("w6");
    command(presentation_command::pause);
    // The context runs from the oldest word to the one on show, and that one is part of it.
    EXPECT_EQ(seen.context, (std::vector<std::string> {"w1", "w2", "w3", "w4", "w5", "w6"}));
    for (std::size_t step = 1; step <= 3; ++step) {
        command(presentation_command::step_back);
        // With w6 the newest, step 1 shows w5, step 2 w4 and step 3 w3. A word keeps the number it
        // had when it was first shown, so here the number and the steps back add up to 6.
        EXPECT_EQ(seen.words.back().whole(), "w" + std::to_string(6 - step));
        EXPECT_EQ(seen.words.back().steps_back, step);
        EXPECT_EQ(seen.words.back().number, 6 - step);
        EXPECT_EQ(seen.context.back(), seen.words.back().whole());
    }
    command(presentation_command::step_forward);
    EXPECT_EQ(seen.words.back().whole(), "w4");
    EXPECT_EQ(seen.words.back().steps_back, 2u);

    // w6 was seen before the steps back: it is answered at the resume, and
    // the client's next word follows.
    std::size_t told = seen.words.size();
    // The pause came before any of w6's 200 ms had run, yet w6 is not held any longer: having been
    // on show when the reader stepped back, it counts as seen. The resume tells the view no word
    // either, so w7 is the one entry added after told was counted.
    command(presentation_command::resume);
    EXPECT_FALSE(shown_.word_held());
    EXPECT_TRUE(seen.context.empty());
    present("w7");
    ASSERT_EQ(seen.words.size(), told + 1);
    EXPECT_EQ(seen.words.back().whole(), "w7");
    EXPECT_EQ(seen.words.back().steps_back, 0u);
    EXPECT_EQ(hold(), 200 * MS);
}

// Paused between an answer and the next word, the next word arrives while
// the reader steps back: it is held, unseen, and shown for its time on resume.
TEST_F(presentation_of_words, a_word_that_arrives_while_stepped_back_waits_its_turn)
{
    open(300);
    show_numbered_words(5);
    command(presentation_command::pause);
    // All five words have been answered, so w5 is the newest: the two steps lead over w4 to w3.
    command(presentation_command::step_back);
    command(presentation_command::step_back);
    EXPECT_EQ(seen.words.back().whole(), "w3");
    present("w6");
    EXPECT_EQ(seen.words.back().whole(), "w3");
    // The steps are counted from the newest word, and that is now w6 although it has not been
    // shown. w3 is therefore 3 back instead of 2, with no command given in between.
    EXPECT_EQ(seen.words.back().steps_back, 3u);
    EXPECT_EQ(seen.context.back(), "w3");
    pass(1000 * MS);
    EXPECT_TRUE(shown_.word_held());
    command(presentation_command::resume);
    EXPECT_EQ(seen.words.back().whole(), "w6");
    EXPECT_EQ(seen.words.back().steps_back, 0u);
    EXPECT_EQ(hold(), 200 * MS);
}

TEST_F(presentation_of_words, keeps_the_last_two_hundred_words_and_more_to_step_back_to)
{
    // At 1500 words a minute a word takes 40 ms.
    open(1500);
    show_numbered_words(300);
    command(presentation_command::pause);
    std::size_t steps = 0;
    for (; steps < 400; ++steps) {
        std::size_t before = seen.words.size();
        command(presentation_command::step_back);
        // A step back with nothing older to go to tells the view no word, and that is the sign
        // that the oldest word kept has been reached. steps then holds the number of steps that
        // did something, so the word on show is w(300 - steps). The bound of 400 ends the loop if
        // that never happens.
        if (seen.words.size() == before)
            break;
        if (steps + 1 == 200) {
            EXPECT_EQ(seen.words.back().whole(), "w100");
        }
    }
    EXPECT_GE(steps, 200u);
    EXPECT_EQ(seen.words.back().whole(), "w" + std::to_string(300 - steps));
    EXPECT_EQ(seen.context, std::vector<std::string> {seen.words.back().whole()}) << "none older";
    command(presentation_command::step_forward);
    EXPECT_EQ(seen.context.size(), 2u);
}

TEST_F(presentation_of_words, shows_a_word_wider_than_the_view_in_parts_each_for_its_time)
{
    const std::string wide(50, 'x');
    open(300, 20);
    present(wide);
    std::uint64_t held = hold();
    std::string whole;
    std::uint64_t total = 0;
    // Starts at 1 because the first entry was told when the presentation was opened, before the
    // word was sent.
    for (std::size_t index = 1; index < seen.words.size(); ++index) {
        const seen_word& part = seen.words[index];
        // The focus character keeps its place from part to part, so the two sides have limits of
        // their own: of 20 columns, 20 / 3 = 6 lie before it, and the other 14 hold the focus and
        // what follows.
        EXPECT_LE(part.before.size(), 20u / 3);
        EXPECT_LE(part.focus.size() + part.after.size(), 20u - 20 / 3);
        EXPECT_EQ(part.more_after, !part.whole().empty() && index + 1 < seen.words.size()) << "part " << index;
        whole += part.whole();
        total += part.showing_us;
    }
    EXPECT_EQ(whole, wide);
    EXPECT_GT(seen.words.size(), 3u);
    // The sender gets its answer after the last part, so the word is held for the sum of its
    // parts' times.
    EXPECT_EQ(held, total);
}

#if LISTENER_HYPHENATES
// Every view shows the parts the narrowest one needs, ended where the
// dictionary of the language asked for hyphenates: do-nau-dampf-schiff-
// fahrts-ge-sell-schafts-ka-pi-tän.
TEST_F(presentation_of_words, splits_a_word_wider_than_the_view_at_its_dictionarys_points)
{
    // This check comes before open(), so a skipped test leaves nothing to close.
    if (!std::ifstream(std::string(HYPHENATION_FOLDER) + "/hyph_de.dic").good())
        GTEST_SKIP() << "no German dictionary: Debian's hyphen-de is not installed";
    char reason[HYPHENATION_REASON_SIZE] = "";
    ASSERT_TRUE(load_hyphenation("de", reason)) << reason;
    // With 14 columns each part takes as many syllables as fit. "Donaudampf" has 10 characters and
    // "schiff" would make 16; "schifffahrtsge" has exactly 14; "sellschaftska" has 13 and "pi"
    // would make 15.
    open(300, 14, true);
    present("Donaudampfschifffahrtsgesellschaftskapit\xc3\xa4n");
    hold();
    // The dictionary is held outside the presentation and would also serve the tests that follow,
    // so it is unloaded once the word has been shown, before anything is compared.
    unload_hyphenation();
    const std::vector<std::string> hyphenated {"Donaudampf", "schifffahrtsge", "sellschaftska", "pit\xc3\xa4n"};
    std::vector<std::string> parts;
    std::vector<std::string> ascii_parts;
    for (std::size_t index = 0; index < seen.words.size(); ++index) {
        if (seen.words[index].whole().empty())
            continue;
        parts.push_back(seen.words[index].whole());
        // One index serves both lists because the two views are told each word together.
        ascii_parts.push_back(seen_in_ascii[index].whole());
        EXPECT_EQ(seen.words[index].more_after, parts.size() < hyphenated.size()) << parts.back();
    }
    EXPECT_EQ(parts, hyphenated);
    EXPECT_EQ(ascii_parts,
              (std::vector<std::string> {"Donaudampf", "schifffahrtsge", "sellschaftska", "pit\\xc3\\xa4n"}))
        << "the ASCII view's parts end where the reader's do";
}
#endif

#if WORDFEED_ICU_LINKED
struct sentence {
    std::string language;
    std::string text;
};

// Reads lines of a language, a tab and a text, and passes over lines that start with # or have no
// tab. A file that cannot be opened gives an empty list, which the test using it catches by asking
// for a least number of sentences.
std::vector<sentence> read_sentences()
{
    std::vector<sentence> sentences;
    std::ifstream file(SPACELESS_SENTENCES);
    for (std::string line; std::getline(file, line);) {
        std::size_t tab = line.find('\t');
        if (!line.starts_with('#') && tab != std::string::npos)
            sentences.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return sentences;
}

// ICU's own words of the sentence, a piece without letters (punctuation)
// joined to the word before it.
std::vector<std::string> icu_words(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    // ICU reads the UTF-8 in place, so the boundaries it reports are byte offsets and can be used
    // directly for substr(). The text has to stay alive and unchanged until utext_close.
    UText* utf8 = utext_openUTF8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status);
    UBreakIterator* breaks = ubrk_open(UBRK_WORD, "", nullptr, 0, &status);
    ubrk_setUText(breaks, utf8, &status);
    std::vector<std::string> words;
    EXPECT_TRUE(succeeded(status)) << u_errorName(status);
    for (std::int32_t first = ubrk_first(breaks), end = ubrk_next(breaks); succeeded(status) && end != UBRK_DONE;
         first = end, end = ubrk_next(breaks)) {
        std::string piece = text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
        // A status below UBRK_WORD_NONE_LIMIT marks a piece without letters or digits, such as a
        // full stop, which is joined to the word before it. At the start of the text there is no
        // such word, and the piece stands alone.
        if (ubrk_getRuleStatus(breaks) < UBRK_WORD_NONE_LIMIT && !words.empty())
            words.back() += piece;
        else
            words.push_back(piece);
    }
    ubrk_close(breaks);
    utext_close(utf8);
    return words;
}
#endif

// The parts shown of each word sent, one after the other.
std::vector<seen_word> parts_since(std::size_t told)
{
    // Takes the count of words noted before a word was sent. The result is a copy, so it stays as
    // it is when later words are noted.
    return {seen.words.begin() + static_cast<std::ptrdiff_t>(told), seen.words.end()};
}

// The same fixture for words that need ICU to be cut. Without ICU each test here is skipped in
// SetUp, before its body opens anything.
class presentation_of_spaceless_words : public presentation_of_words {
protected:
    void SetUp() override
    {
#if !WORDFEED_ICU_LINKED
        GTEST_SKIP() << "built without ICU: a word stays whole";
#endif
    }
};

TEST_F(presentation_of_spaceless_words, shows_each_of_icus_words_for_its_own_time_and_answers_after_the_last)
{
#if WORDFEED_ICU_LINKED
    const std::vector<sentence> sentences = read_sentences();
    ASSERT_GE(sentences.size(), 8u) << SPACELESS_SENTENCES;
    open(300);
    for (const sentence& each : sentences) {
        SCOPED_TRACE(each.language + ": " + each.text);
        if (each.language == "Japanese")
            continue; // read in phrases of ICU's words
        const std::vector<std::string> expected = icu_words(each.text);
        // A sentence that ICU left whole would make the comparison below say little, so several
        // words are asked for.
        ASSERT_GT(expected.size(), 2u);
        const std::size_t told = seen.words.size();
        // The parts are numbered as if each had been sent as a word, going on from the last word
        // told. Before the first sentence that is the entry told when the presentation was opened.
        const std::uint64_t first_number = seen.words.back().number + 1;
        present(each.text);
        const std::uint64_t held = hold();
        std::vector<std::string> parts;
        std::uint64_t total = 0;
        for (const seen_word& part : parts_since(told)) {
            // parts has not yet taken in this part, so its size is the part's index: 0 for the
            // first, which has to carry first_number.
            EXPECT_EQ(part.number, first_number + parts.size()) << "each part a word of its own";
            EXPECT_GE(part.showing_us, 200 * MS);
            parts.push_back(part.whole());
            total += part.showing_us;
        }
        EXPECT_EQ(parts, expected);
        EXPECT_EQ(held, total) << "the answer waits for the last part";
    }
    EXPECT_EQ(seen.state.words_per_minute, 300u);
#endif
}

TEST_F(presentation_of_spaceless_words, times_and_focuses_each_part_by_its_own_characters)
{
    open(300);
    present("\xe5\x9b\xb3\xe6\x9b\xb8\xe9\xa4\xa8\xe3\x81\xa7\xe6\x9c\xac\xe3\x82\x92\xe8\xaa\xad\xe3\x82\x80\xe3"
            "\x80\x82");
    hold();
    // \u56f3\u66f8\u9928\u3067 | \u672c\u3092 | \u8aad\u3080\u3002: the last ends a sentence.
    const std::vector<seen_word> parts = parts_since(seen.words.size() - 3);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].focus, "\xe6\x9b\xb8");
    // Three characters are read in one interval of 200 ms, so four take 200 * 4 / 3, which is
    // 266666 µs in whole numbers. Two characters would come to less than an interval, but an
    // interval is the least a part gets, as the next part shows.
    EXPECT_EQ(parts[0].showing_us, 200 * MS * 4 / 3) << "four characters at three an interval";
    EXPECT_EQ(parts[1].showing_us, 200 * MS) << "two characters: an interval, as a word";
    EXPECT_EQ(parts[2].whole(), "\xe8\xaa\xad\xe3\x82\x80\xe3\x80\x82");
    // Two characters give the least time of 200 ms, and the full stop adds another 200. If the
    // stop were counted as a third character the time would be the same, but in a longer part it
    // would lengthen the time twice over.
    EXPECT_EQ(parts[2].showing_us, 400 * MS) << "the sentence's end not counted as a character";
}

TEST_F(presentation_of_spaceless_words, shows_a_longer_phrase_longer_so_the_rate_of_characters_holds)
{
    const std::pair<const char*, std::size_t> phrases[] = {
        {"\xe6\x9c\xac", 1},             // \u672c
        {"\xe6\x9c\xac\xe3\x82\x92", 2}, // \u672c\u3092
        {"\xe5\x87\xba\xe3\x81\x8b\xe3\x81\x91\xe3\x81\xbe\xe3\x81\x97\xe3\x81\x9f",
         6},                                                     // \u51fa\u304b\u3051\u307e\u3057\u305f
        {"\xe0\xb8\x82\xe0\xb9\x89\xe0\xb8\xb2\xe0\xb8\xa7", 3}, // Thai: \u0e02\u0e49\u0e32\u0e27
    };
    open(300);
    // Set by the short phrases and used for the one of six characters, so the short ones have to
    // come first in the table. Six characters at three an interval make 400 ms, well over the 300
    // asked for.
    std::uint64_t shortest = 0;
    for (const auto& [phrase, characters] : phrases) {
        SCOPED_TRACE(phrase);
        const std::size_t told = seen.words.size();
        present(phrase);
        hold();
        ASSERT_EQ(parts_since(told).size(), 1u);
        const std::uint64_t shown = seen.words.back().showing_us;
        if (characters <= 2) {
            EXPECT_EQ(shown, 200 * MS);
            shortest = shown;
        } else if (characters == 6) {
            EXPECT_GE(shown * 2, shortest * 3) << "six characters at least 1.5 times as long as one or two";
        }
        EXPECT_GE(shown, 200 * MS);
    }
}

TEST_F(presentation_of_spaceless_words, keeps_latin_brackets_and_punctuation_with_their_words)
{
    // Each row is the word sent and the parts expected. In the first, the hyphen makes no cut
    // within "Wi-Fi", and the Japanese particle after it stays in the same part, which leaves the
    // verb as the second. The lists are compared whole, so a mark that is lost, doubled or moved
    // to a neighbour fails the row.
    const std::pair<std::string, std::vector<std::string>> words[] = {
        {"Wi-Fi\xe3\x82\x92\xe4\xbd\xbf\xe3\x81\x86", {"Wi-Fi\xe3\x82\x92", "\xe4\xbd\xbf\xe3\x81\x86"}},
        {"\xe3\x80\x8c\xe3\x81\xaf\xe3\x81\x84\xe3\x80\x8d\xe3\x81\xa8",
         {"\xe3\x80\x8c\xe3\x81\xaf\xe3\x81\x84\xe3\x80\x8d\xe3\x81\xa8"}}, // a particle after a quote joins it
        {"OK!", {"OK!"}},
        // An opening bracket or quote goes with the word after it, never the one before.
        {"\xe7\xa7\x81\xe3\x81\xaf\xe3\x80\x8c\xe7\x8c\xab\xe3\x80\x8d\xe3\x81\x8c\xe5\xa5\xbd\xe3\x81\x8d",
         {"\xe7\xa7\x81\xe3\x81\xaf", "\xe3\x80\x8c\xe7\x8c\xab\xe3\x80\x8d\xe3\x81\x8c",
          "\xe5\xa5\xbd\xe3\x81\x8d"}},
        {"\xe4\xbb\x96\xe8\xaf\xb4\xe2\x80\x9c\xe4\xbd\xa0\xe5\xa5\xbd\xe2\x80\x9d\xe3\x80\x82",
         {"\xe4\xbb\x96", "\xe8\xaf\xb4", "\xe2\x80\x9c\xe4\xbd\xa0\xe5\xa5\xbd\xe2\x80\x9d\xe3\x80\x82"}},
        {"\xe0\xb8\x89\xe0\xb8\xb1\xe0\xb8\x99(\xe0\xb8\x81\xe0\xb8\xb4\xe0\xb8\x99)",
         {"\xe0\xb8\x89\xe0\xb8\xb1\xe0\xb8\x99", "(\xe0\xb8\x81\xe0\xb8\xb4\xe0\xb8\x99)"}},
    };
    open(300);
    for (const auto& [sent, expected] : words) {
        SCOPED_TRACE(sent);
        const std::size_t told = seen.words.size();
        present(sent);
        hold();
        std::vector<std::string> parts;
        for (const seen_word& part : parts_since(told))
            parts.push_back(part.whole());
        EXPECT_EQ(parts, expected);
    }
}

// A sentence of tests/data/japanese_phrases.tsv: its text, and at each of its
// bytes whether a reader cuts there (`|`) or may (`/`).
struct marked_sentence {
    // The sentence without its marks. Both lists have one entry more than the text has bytes, and
    // entry n stands for a cut after the first n bytes. For "ab|c" the text is "abc" and cut[2] is
    // true.
    std::string text;
    std::vector<bool> cut;
    std::vector<bool> may_cut;
};

std::vector<marked_sentence> read_marked_sentences()
{
    std::vector<marked_sentence> sentences;
    std::ifstream file(JAPANESE_PHRASES);
    for (std::string line; std::getline(file, line);) {
        if (line.empty() || line.starts_with('#'))
            continue;
        marked_sentence sentence {};
        // Going byte by byte is right for UTF-8, because the bytes of a longer character all have
        // their top bit set and cannot be taken for | or /.
        for (char byte : line) {
            if (byte == '|' || byte == '/') {
                // A mark belongs to the position after the text read so far, an index equal to its
                // size, so the list has to be one longer than that before the entry is set.
                sentence.cut.resize(sentence.text.size() + 1);
                sentence.may_cut.resize(sentence.text.size() + 1);
                (byte == '|' ? sentence.cut : sentence.may_cut)[sentence.text.size()] = true;
                continue;
            }
            sentence.text += byte;
        }
        // Text after the last mark has not lengthened the lists yet. Bringing both to their full
        // size lets a test look up any offset up to the end, also in a sentence with no marks.
        sentence.cut.resize(sentence.text.size() + 1);
        sentence.may_cut.resize(sentence.text.size() + 1);
        sentences.push_back(sentence);
    }
    return sentences;
}

std::size_t code_points(const std::string& text)
{
    // Counts the bytes that begin a character: in UTF-8 the bytes that continue one have 10 as
    // their top two bits. The bytes e6 9c ac count as one, since e6 alone is not of that form.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// The phrases of Japanese prose, measured as a reader meets them: how many
// parts are one character, how many of the cuts fall where a reader cuts
// (or may), and how many of the reader's cuts are made.
TEST_F(presentation_of_spaceless_words, reads_japanese_in_the_phrases_its_readers_cut_it_into)
{
    const std::vector<marked_sentence> sentences = read_marked_sentences();
    ASSERT_GE(sentences.size(), 20u) << JAPANESE_PHRASES;
    open(300);
    std::size_t parts = 0;
    std::size_t single = 0;
    std::size_t cuts = 0;
    std::size_t cuts_a_reader_makes = 0;
    std::size_t reader_cuts = 0;
    std::size_t reader_cuts_made = 0;
    std::size_t characters = 0;
    std::uint64_t shown_us = 0;
    for (const marked_sentence& sentence : sentences) {
        SCOPED_TRACE(sentence.text);
        const std::size_t told = seen.words.size();
        present(sentence.text);
        hold();
        std::size_t at = 0;
        std::string shown;
        for (const seen_word& part : parts_since(told)) {
            const std::string text = part.whole();
            shown += text + " | ";
            ++parts;
            characters += code_points(text);
            shown_us += part.showing_us;
            single += code_points(text) == 1 ? 1U : 0U;
            // The offset in the sentence at which this part ends, and so where the cut after it
            // falls. It can be looked up in the marks because they are kept by byte as well.
            at += text.size();
            // The end of the sentence is not a cut that the program chose, so it is left out of
            // the count.
            if (at < sentence.text.size()) {
                ++cuts;
                cuts_a_reader_makes += sentence.cut[at] || sentence.may_cut[at] ? 1U : 0U;
                reader_cuts_made += sentence.cut[at] ? 1U : 0U;
            }
        }
        // The parts together have as many bytes as the sentence. Were some lost or repeated, the
        // offsets looked up above would be off as well.
        EXPECT_EQ(at, sentence.text.size());
        reader_cuts += static_cast<std::size_t>(std::count(sentence.cut.begin(), sentence.cut.end(), true));
        std::cout << shown << "\n";
    }
    // Characters per microsecond times the 60,000,000 µs of a minute: three characters in 200,000
    // µs, for instance, make 900 a minute.
    std::cout << "Japanese: " << parts << " parts, " << single << " of one character; " << cuts_a_reader_makes
              << " of " << cuts << " cuts where a reader cuts; " << reader_cuts_made << " of the reader's "
              << reader_cuts << " made; " << characters * 60 * 1000 * MS / shown_us
              << " characters a minute at 300 words a minute\n";
    // The shares are compared by multiplying, to stay in whole numbers. The two limits below pull
    // against each other: cutting less often makes it easier to cut only where a reader does but
    // misses more of the reader's cuts, and cutting more often does the reverse.
    EXPECT_LE(single * 10, parts) << "at most a tenth of the parts one character";
    EXPECT_GE(cuts_a_reader_makes * 10, cuts * 9) << "nine cuts in ten where a reader cuts";
    EXPECT_GE(reader_cuts_made * 10, reader_cuts * 8) << "eight in ten of the reader's cuts made";
}

TEST_F(presentation_of_spaceless_words, steps_back_part_by_part_and_a_part_seen_counts_as_shown)
{
    open(300);
    present("w1");
    hold();
    // \u79c1\u306f | \u6bce\u671d | \u99c5\u307e\u3067 | \u6b69\u3044\u3066 | \u884c\u304d\u307e\u3059\u3002
    present("\xe7\xa7\x81\xe3\x81\xaf\xe6\xaf\x8e\xe6\x9c\x9d\xe9\xa7\x85\xe3\x81\xbe\xe3\x81\xa7\xe6\xad\xa9\xe3"
            "\x81\x84\xe3"
            "\x81\xa6\xe8\xa1\x8c\xe3\x81\x8d\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82");
    // The first two parts have two characters each and take 200 ms each, so one call is made for
    // each and the third part has just come on show.
    pass(200 * MS);
    pass(200 * MS);
    EXPECT_EQ(seen.words.back().whole(), "\xe9\xa7\x85\xe3\x81\xbe\xe3\x81\xa7") << "the third part on show";
    command(presentation_command::pause);
    // The context takes in the word sent before and the parts shown so far, but not the two parts
    // still to come.
    EXPECT_EQ(seen.context,
              (std::vector<std::string> {"w1", "\xe7\xa7\x81\xe3\x81\xaf", "\xe6\xaf\x8e\xe6\x9c\x9d",
                                         "\xe9\xa7\x85\xe3\x81\xbe\xe3\x81\xa7"}));
    command(presentation_command::step_back);
    EXPECT_EQ(seen.words.back().whole(), "\xe6\xaf\x8e\xe6\x9c\x9d");
    command(presentation_command::step_back);
    EXPECT_EQ(seen.words.back().whole(), "\xe7\xa7\x81\xe3\x81\xaf");
    EXPECT_TRUE(shown_.word_held());
    command(presentation_command::resume);
    EXPECT_EQ(seen.words.back().whole(), "\xe6\xad\xa9\xe3\x81\x84\xe3\x81\xa6")
        << "the part seen before the steps back is done";
    // The two parts left: three characters for 200 ms, then four characters for 200 * 4 / 3 ms and
    // a sentence's end for another 200. The part on show at the pause adds nothing.
    EXPECT_EQ(hold(), 200 * MS + 200 * MS * 4 / 3 + 200 * MS);
    EXPECT_EQ(seen.words.back().whole(), "\xe8\xa1\x8c\xe3\x81\x8d\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82");
}

} // namespace

// --- several words at a time ---------------------------------------------------

class presentation_of_groups : public presentation_of_words {
protected:
    // The client leaves; the time passes, as the feed's wait lets it, until
    // the words it was answered for have been shown.
    void leave()
    {
        // This works like hold() but waits on words_to_show(): the words of a group still
        // gathering have been answered, so word_held() says nothing about whether they have been
        // shown.
        shown_.client_gone("127.0.0.1:40000");
        for (int ticks = 0; shown_.words_to_show() && ticks < 100000; ++ticks) {
            std::uint64_t next = loop_next_due_us();
            fake_now = next > fake_now ? next : fake_now;
            loop_call_every();
        }
    }

    // The texts shown from a given count on. The entries without text, such as the one told at
    // opening, are left out, so the result can be compared with a plain list of groups.
    std::vector<std::string> shown_since(std::size_t told) const
    {
        std::vector<std::string> shown;
        for (std::size_t index = told; index < seen.words.size(); ++index)
            if (!seen.words[index].whole().empty())
                shown.push_back(seen.words[index].whole());
        return shown;
    }
};

// Each word comes once, in order, its group shown for the sum of its words'
// times; every word but a group's last is answered at once, and the last
// only once the group has been shown, so the words a minute are those of
// one word at a time.
TEST_F(presentation_of_groups, shows_every_word_once_in_groups_for_the_sum_of_their_times)
{
    const std::vector<std::string> words = {"one", "two.", "three,", "four", "five", "six", "seven."};
    // The time of each word shown alone. The groups' times below are sums of these: "one two.
    // three," takes 200 + 400 + 300 = 900 ms.
    const std::uint64_t alone_ms[] = {200, 400, 300, 200, 200, 200, 400};
    struct grouping {
        std::uint64_t at_a_time;
        std::vector<std::string> groups;
        std::vector<std::uint64_t> groups_ms;
    };
    const grouping groupings[] = {
        {1, {"one", "two.", "three,", "four", "five", "six", "seven."}, {200, 400, 300, 200, 200, 200, 400}},
        {2, {"one two.", "three, four", "five six", "seven."}, {600, 500, 400, 400}},
        {3, {"one two. three,", "four five six", "seven."}, {900, 600, 400}},
    };
    for (const grouping& each : groupings) {
        SCOPED_TRACE(each.at_a_time);
        open(300, 0, false, each.at_a_time);
        const std::uint64_t started = fake_now;
        const std::size_t told = seen.words.size();
        std::vector<std::uint64_t> held;
        for (const std::string& word : words) {
            present(word);
            held.push_back(hold());
        }
        if (each.at_a_time > 1) { // a group waits a moment for a next word that never comes
            // Seven words leave the last group one short at both two and three at a time. The
            // group before it stays on show for 199 ms more, and at 200 ms the gathering ends and
            // "seven." is shown without its missing companions.
            pass(199 * MS);
            EXPECT_EQ(seen.words.back().whole(), each.groups[each.groups.size() - 2]);
            pass(1 * MS);
            EXPECT_EQ(seen.words.back().whole(), each.groups.back());
        }
        leave();
        EXPECT_EQ(shown_since(told), each.groups);
        std::vector<std::uint64_t> showing_ms;
        for (std::size_t index = told; index < seen.words.size(); ++index)
            if (!seen.words[index].whole().empty())
                showing_ms.push_back(seen.words[index].showing_us / MS);
        EXPECT_EQ(showing_ms, each.groups_ms);
        for (std::size_t index = 0; index < words.size(); ++index) {
            // At three at a time the words at index 2 and 5 end a group and are held for 900 and
            // 600 ms. "seven." at index 6 does not fill its group, so it is answered at once and
            // its time runs in leave().
            bool last_of_group = (index + 1) % each.at_a_time == 0;
            std::uint64_t group_ms = each.groups_ms[static_cast<std::size_t>(index / each.at_a_time)];
            if (last_of_group)
                EXPECT_EQ(held[index], group_ms * MS) << words[index] << ": held until its group was shown";
            else
                EXPECT_EQ(held[index], 0u) << words[index] << ": answered at once";
        }
        std::uint64_t all_ms = 0;
        for (std::uint64_t ms : alone_ms)
            all_ms += ms;
        // The words take 1900 ms however they are grouped. Grouping adds to that the 200 ms spent
        // waiting for a word after "seven.".
        const std::uint64_t last_waits = each.at_a_time > 1 ? 200 * MS : 0;
        EXPECT_EQ(fake_now - started, all_ms * MS + last_waits) << "the words a minute of one at a time";
        EXPECT_EQ(seen.state.words_shown, words.size());
        EXPECT_EQ(seen.state.words_at_a_time, each.at_a_time);
        shown_.close();
        // The next round opens a new presentation, and after the last round TearDown must not
        // close this one a second time.
        shown_.close = nullptr;
    }
}

// The eye rests on the middle word's focus letter (the first's of two);
// a word that needs splitting is shown alone, in its parts.
TEST_F(presentation_of_groups, focuses_the_middle_word_and_shows_a_word_too_wide_alone)
{
    open(300, 0, false, 3);
    // No time needs to pass between these: the first two are answered at once, and the third fills
    // the group and brings it on show.
    for (const char* word : {"one", "two", "three"})
        present(word);
    ASSERT_FALSE(seen.words.empty());
    EXPECT_EQ(seen.words.back().before, "one t");
    EXPECT_EQ(seen.words.back().focus, "w");
    EXPECT_EQ(seen.words.back().after, "o three");
    hold();
    shown_.close();

    open(300, 0, false, 2);
    present("left");
    present("right");
    EXPECT_EQ(seen.words.back().before, "l");
    EXPECT_EQ(seen.words.back().focus, "e");
    EXPECT_EQ(seen.words.back().after, "ft right");
    hold();
    shown_.close();

    // The long word has 16 characters for 12 columns. It cannot join "a", which is therefore shown
    // by itself, and the three words after it gather into a group as usual.
    open(300, 12, false, 3);
    const std::size_t told = seen.words.size();
    for (const char* word : {"a", "Donaudampfschiff", "b", "c", "d"}) {
        present(word);
        hold();
    }
    leave();
    std::vector<std::string> shown = shown_since(told);
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.front(), "a");
    std::string long_word;
    // Leaves out the first and the last entry, "a" and "b c d". What lies between has to join up
    // to the long word exactly, so a part that also held a neighbouring word would be noticed.
    for (std::size_t index = 1; index + 1 < shown.size(); ++index)
        long_word += shown[index];
    EXPECT_EQ(long_word, "Donaudampfschiff") << "in parts, nothing beside it";
    EXPECT_EQ(shown.back(), "b c d");
}

// A pause holds the sender: the words of the group gathering are answered,
// its last is not until the group has been shown after the resume.
TEST_F(presentation_of_groups, holds_the_last_word_of_a_group_while_paused)
{
    open(300, 0, false, 3);
    command(presentation_command::pause);
    present("one");
    EXPECT_FALSE(shown_.word_held());
    present("two");
    EXPECT_FALSE(shown_.word_held());
    present("three");
    pass(10000 * MS);
    EXPECT_TRUE(shown_.word_held());
    EXPECT_EQ(seen.words.back().whole(), "one two three");
    command(presentation_command::resume);
    // The group came on show during the pause, but its time of three words at 200 ms counts from
    // the resume. The 10 seconds before do not shorten it.
    EXPECT_EQ(hold(), 600 * MS);
}

// A client that leaves has its group shown at once, not after the wait for
// a next word, and the next client is served once it has been shown.
TEST_F(presentation_of_groups, shows_the_group_of_a_client_gone_at_once)
{
    open(300, 0, false, 3);
    present("one");
    present("two");
    EXPECT_FALSE(shown_.word_held());
    const std::uint64_t left_at = fake_now;
    shown_.client_gone("127.0.0.1:40000");
    // Neither the clock nor the loop has moved since the client left, so client_gone itself has to
    // bring the group on show.
    EXPECT_EQ(seen.words.back().whole(), "one two");
    EXPECT_TRUE(shown_.words_to_show());
    leave();
    // The two words' own 200 ms each, with no wait for a third added.
    EXPECT_EQ(fake_now - left_at, 400 * MS);
}

// Back from a group is the word before it, and forward again the group.
TEST_F(presentation_of_groups, steps_back_over_the_words_shown_together)
{
    open(300, 0, false, 3);
    for (const char* word : {"w1", "w2", "w3", "w4", "w5", "w6"}) {
        present(word);
        // The last word is left unheld so that its group is still on show when the pause comes; a
        // hold() here would let its time run out.
        if (std::string(word) != "w6")
            hold();
    }
    EXPECT_EQ(seen.words.back().whole(), "w4 w5 w6");
    command(presentation_command::pause);
    command(presentation_command::step_back);
    EXPECT_EQ(seen.words.back().whole(), "w3");
    EXPECT_EQ(seen.context.back(), "w3");
    command(presentation_command::step_back);
    EXPECT_EQ(seen.words.back().whole(), "w2");
    command(presentation_command::step_forward);
    command(presentation_command::step_forward);
    // Two steps back reached w2 by single words, and two forward lead over w3 to the group, which
    // comes back whole and counts as the newest, 0 steps back.
    EXPECT_EQ(seen.words.back().whole(), "w4 w5 w6");
    EXPECT_EQ(seen.words.back().steps_back, 0u);
    command(presentation_command::resume);
    // The reader has returned to the group before resuming, so it is given time again. That
    // differs from resuming while stepped back, where the word seen before is answered straight
    // away.
    EXPECT_GT(hold(), 0u);
}

// A viewer's command sets the words at a time for every view; the group
// gathering ends when it holds as many.
TEST_F(presentation_of_groups, takes_the_words_at_a_time_a_viewer_asks_for)
{
    open(300, 0, false, 3);
    present("one");
    present("two");
    // Two words have gathered of the three awaited. Lowering the number to two makes the group
    // complete, so it is shown at once, without another word or the wait for one.
    command(presentation_command::two_words);
    EXPECT_EQ(seen.state.words_at_a_time, 2u);
    EXPECT_EQ(seen.words.back().whole(), "one two");
    // No time passes here: both words were answered as they arrived, so neither is held. The
    // group's 400 ms are still to run when "three" is sent, and with its own 200 they make the 600
    // below.
    hold();
    command(presentation_command::one_word);
    present("three");
    EXPECT_EQ(hold(), 600 * MS) << "the rest of the two words before, then its own time";
    EXPECT_EQ(seen.words.back().whole(), "three");
}

// The words of a script written without spaces are shown as many at a time
// as its readers' own words.
TEST_F(presentation_of_groups, shows_the_words_of_a_script_without_spaces_together)
{
#if !WORDFEED_ICU_LINKED
    GTEST_SKIP() << "built without ICU: a word stays whole";
#else
    const std::string thai =
        "\xe0\xb8\xa0\xe0\xb8\xb2\xe0\xb8\xa9\xe0\xb8\xb2\xe0\xb9\x84\xe0\xb8\x97\xe0\xb8\xa2"
        "\xe0\xb9\x80\xe0\xb8\x9b\xe0\xb9\x87\xe0\xb8\x99\xe0\xb8\xa0\xe0\xb8\xb2\xe0\xb8\xa9"
        "\xe0\xb8\xb2\xe0\xb8\x97\xe0\xb8\xb5\xe0\xb9\x88\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xa2";
    // The first opening shows the words one at a time, to learn where ICU cuts the text. What is
    // expected of the second is built from that, so the test does not depend on one version's
    // dictionary.
    open(300, 0, false, 1);
    std::size_t told = seen.words.size();
    present(thai);
    hold();
    const std::vector<std::string> alone = shown_since(told);
    ASSERT_GE(alone.size(), 3u) << "ICU cuts it into words";
    shown_.close();

    open(300, 0, false, 2);
    told = seen.words.size();
    present(thai);
    hold();
    // With an odd number of words the last is still waiting for a companion, and the client's
    // leaving brings it on show.
    leave();
    std::vector<std::string> expected;
    // Pairs are joined with nothing between them, unlike the words of a spaced script, which are
    // shown with a space. An odd last word stands alone.
    for (std::size_t index = 0; index < alone.size(); index += 2)
        expected.push_back(alone[index] + (index + 1 < alone.size() ? alone[index + 1] : ""));
    EXPECT_EQ(shown_since(told), expected);
#endif
}
