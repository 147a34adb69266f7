// The listener's full screen as a person uses it: the real display_listener
// in a detached tmux session of a fixed size, fed by the built wordfeed, in
// a network of the test's own. Keys go in with send-keys and the screen is
// read with capture-pane.
#include "support/eventually.h"
#include "support/listener_fixture.h"
#include "support/private_network.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/reader_text_cases.h"
#include "support/session.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

constexpr int WAIT_MS = 30000;
constexpr int FEED_END_MS = 60000; // for the client to send the rest of its file
// Two reads of a screen this far apart that agree: it has settled.
constexpr int SETTLE_MS = 100;
const std::string SESSION = "screen";
const std::string GUIDE = "\u2502";
const std::string RESTORED = "terminal restored, exit 0";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::string spaces(int count)
{
    return std::string(static_cast<std::size_t>(count), ' ');
}

std::string letters(std::size_t size)
{
    std::string text;
    for (std::size_t index = 0; index < size; ++index)
        text += static_cast<char>('a' + index % 26);
    return text;
}

// The characters drawn in bold in one row of `capture-pane -e`.
std::string bold_characters(const std::string& row)
{
    std::string bold;
    bool in_bold = false;
    for (std::size_t at = 0; at < row.size(); ++at) {
        if (row[at] == '\x1b' && at + 1 < row.size() && row[at + 1] == '[') {
            std::size_t end = row.find('m', at);
            std::istringstream parameters(row.substr(at + 2, end - at - 2));
            for (std::string parameter; std::getline(parameters, parameter, ';');)
                if (parameter == "1" || parameter == "0" || parameter.empty() || parameter == "22")
                    in_bold = parameter == "1";
            at = end;
        } else if (in_bold && row[at] != ' ') {
            bold += row[at];
        }
    }
    return bold;
}

// The column at which the bold characters of one row of `capture-pane -e`
// begin, counted by the C library's widths; -1 for none.
int bold_column(const std::string& row)
{
    static_cast<void>(std::setlocale(LC_CTYPE, "C.UTF-8"));
    int column = 0;
    std::mbstate_t state {};
    for (std::size_t at = 0; at < row.size();) {
        if (row[at] == '\x1b' && at + 1 < row.size() && row[at + 1] == '[') {
            std::size_t end = row.find('m', at);
            if (row.substr(at + 2, end - at - 2) == "1" ||
                row.substr(at, end - at).find(";1") != std::string::npos)
                return column;
            at = end + 1;
            continue;
        }
        wchar_t character = 0;
        std::size_t used = std::mbrtowc(&character, row.data() + at, row.size() - at, &state);
        if (used == 0 || used > row.size() - at)
            return -1;
        column += std::max(0, wcwidth(character));
        at += used;
    }
    return -1;
}

// The count of words shown, from the status line, or -1.
int shown_count(const std::vector<std::string>& rows)
{
    if (rows.empty())
        return -1;
    const std::size_t at = rows.back().find("  shown ");
    return at == std::string::npos ? -1 : static_cast<int>(std::strtol(rows.back().c_str() + at + 8, nullptr, 10));
}

// wordfeed sending one file, in the background; its result once it ends.
struct feeder {
    std::future<finished_program> run;

    void start(const std::string& words)
    {
        const std::string path = make_file(words);
        run = std::async(std::launch::async, [path] {
            return run_program({WORDFEED_PATH}, "127.0.0.1\n" + path + "\n", output_target::captured, 60000);
        });
    }
    bool has_ended() const
    {
        return run.valid() && run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }
    bool ends_within(int timeout_ms) const
    {
        return run.valid() && run.wait_for(std::chrono::milliseconds(timeout_ms)) == std::future_status::ready;
    }
};

class screen_display : public listener_fixture {
protected:
    void SetUp() override
    {
        if (run_program({"tmux", "-V"}, "").exit_status != 0)
            GTEST_SKIP() << "tmux is not installed (tools/check.sh installs it)";
        listener_fixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The tmux server starts from here, so it and the listener share the
        // namespace; its socket goes into a folder of this test's own.
        folder_ = make_scratch_folder();
        setenv("TMUX_TMPDIR", folder_.c_str(), 1);
        use_locale("C.UTF-8");
        unsetenv("TMUX");
        // The server outlives its last session: one that exits as start()
        // kills the session before the next could take the new one with it.
        std::ofstream(folder_ + "/tmux.conf") << "set -g status off\nset -s exit-empty off\n";
    }

    void TearDown() override
    {
        if (!folder_.empty())
            tmux({"kill-server"});
        listener_fixture::TearDown();
    }

    finished_program tmux(const std::vector<std::string>& arguments) const
    {
        std::vector<std::string> command {"tmux", "-L", "screen_test", "-f", folder_ + "/tmux.conf"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return run_program(command, "", output_target::captured, WAIT_MS);
    }

    // The listener in a shell in a fresh session; once it ends, the shell
    // says whether the terminal's settings are what they were before.
    // `environment`: assignments the listener starts with.
    bool start(const std::string& options, int columns = 80, int rows = 24, const std::string& environment = "")
    {
        record_ = folder_ + "/received";
        const std::string script = "before=$(stty -g); " + environment +
                                   " " DISPLAY_LISTENER_PATH " --screen --record " + record_ + " " + options +
                                   "; status=$?; if [ \"$(stty -g)\" = \"$before\" ]; then echo terminal restored,"
                                   " exit $status; else echo terminal changed, exit $status; fi; exec sleep 600";
        tmux({"kill-session", "-t", SESSION});
        finished_program started = tmux({"new-session", "-d", "-s", SESSION, "-x", std::to_string(columns), "-y",
                                         std::to_string(rows), "bash", "-c", script});
        return started.exit_status == 0 && wait_for_listening_port(LISTENER_PORT, WAIT_MS);
    }

    std::vector<std::string> rows(bool with_attributes = false) const
    {
        std::vector<std::string> arguments {"capture-pane", "-p", "-t", SESSION};
        if (with_attributes)
            arguments.emplace_back("-e");
        return lines_of(tmux(arguments).output);
    }

    std::string row(std::size_t number) const
    {
        std::vector<std::string> shown = rows();
        return number < shown.size() ? shown[number] : "";
    }

    std::string pane_format(const std::string& format) const
    {
        std::string value = tmux({"display-message", "-p", "-t", SESSION, format}).output;
        return value.substr(0, value.find('\n'));
    }

    void keys(const std::vector<std::string>& names) const
    {
        std::vector<std::string> arguments {"send-keys", "-t", SESSION};
        arguments.insert(arguments.end(), names.begin(), names.end());
        tmux(arguments);
    }

    // Reads the screen again and again until `holds`, which the failure calls `what`.
    testing::AssertionResult wait_for(const std::function<bool(const std::vector<std::string>&)>& holds,
                                      const std::string& what = "the screen to change") const
    {
        return eventually([&] { return holds(rows()); }, LOADED_MACHINE_WAIT, what,
                          [&] {
                              return "\n" + tmux({"capture-pane", "-p", "-t", SESSION}).output;
                          });
    }

    // The screen once it has settled: two reads a moment apart that agree.
    std::vector<std::string> settled_rows() const
    {
        std::vector<std::string> before = rows();
        std::vector<std::string> now;
        EXPECT_TRUE(eventually(
            [&] {
                sleep_ms(SETTLE_MS);
                now = rows();
                const bool same = now == before;
                before = now;
                return same;
            },
            LOADED_MACHINE_WAIT, "the screen to settle"));
        return now;
    }

    testing::AssertionResult wait_for_row(std::size_t number, const std::string& text) const
    {
        return wait_for(
            [&](const std::vector<std::string>& shown) { return number < shown.size() && shown[number] == text; },
            "row " + std::to_string(number) + " to be '" + text + "'");
    }

    testing::AssertionResult wait_for_row_part(std::size_t number, const std::string& part) const
    {
        return wait_for(
            [&](const std::vector<std::string>& shown) {
                return number < shown.size() && shown[number].find(part) != std::string::npos;
            },
            "row " + std::to_string(number) + " to hold '" + part + "'");
    }

    // True once the listener has ended and the shell found the terminal's
    // settings as they were.
    bool wait_for_restored() const
    {
        testing::AssertionResult restored = wait_for(
            [](const std::vector<std::string>& shown) {
                return std::find(shown.begin(), shown.end(), RESTORED) != shown.end();
            },
            "the shell to find the terminal restored");
        if (!restored)
            ADD_FAILURE() << restored.message();
        return static_cast<bool>(restored);
    }

    // The listener, child of the pane's shell, or 0 when none runs there.
    // Never -1 nor 0 for a signal: those reach every process or a group.
    pid_t listener_pid() const
    {
        const std::string shell = pane_format("#{pane_pid}");
        if (shell.empty() || shell.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        std::istringstream children(read_whole_file("/proc/" + shell + "/task/" + shell + "/children"));
        for (pid_t child = 0; children >> child;)
            if (child > 0 && runs_the_listener(std::to_string(child)))
                return child;
        return 0;
    }

    // The listener's own program, or an emulator whose arguments name it.
    static bool runs_the_listener(const std::string& pid)
    {
        std::error_code unknown;
        if (std::filesystem::equivalent("/proc/" + pid + "/exe", DISPLAY_LISTENER_PROGRAM, unknown))
            return true;
        std::istringstream arguments(read_whole_file("/proc/" + pid + "/cmdline"));
        for (std::string argument; std::getline(arguments, argument, '\0');)
            if (argument.find('/') != std::string::npos &&
                std::filesystem::equivalent(argument, DISPLAY_LISTENER_PROGRAM, unknown))
                return true;
        return false;
    }

    // Sends `number` to the listener this test started, and to nothing else.
    bool signal_listener(int number) const
    {
        const pid_t listener = listener_pid();
        return listener > 0 && kill(listener, number) == 0;
    }

    std::string folder_;
    std::string record_;
};

// --- the word ----------------------------------------------------------------

struct placed_word {
    const char* name;
    std::string sent;
    std::string shown; // as the safe text shows it
    int focus;         // its focus letter, counted in characters from 0
};

// An escape is one character to the focus: the focus letter of these 25
// characters is the 9th, the 'e' of "owned", after 11 columns.
constexpr int ESCAPES_FOCUS_COLUMN = 11;

TEST_F(screen_display, shows_each_word_alone_with_its_focus_letter_in_one_column)
{
    const std::string escapes = "\x1b]2;owned\x07\x1b[2J\x1b[31mred\x1b[H";
    const std::string escapes_shown = R"(\x1b]2;owned\x07\x1b[2J\x1b[31mred\x1b[H)";
    const placed_word words[] = {
        {"one letter", "a", "a", 0},
        {"five letters", "focus", "focus", 1},
        {"long, with a clause mark", "internationalisation,", "internationalisation,", 7},
        {"escape sequences shown as text", escapes, escapes_shown, ESCAPES_FOCUS_COLUMN},
    };
    ASSERT_TRUE(start("--wpm 60"));
    ASSERT_TRUE(wait_for_row(23, " running  60 wpm  shown 0  waiting on 127.0.0.1:32767"));
    const std::string title = pane_format("#{pane_title}");

    std::string file;
    for (const placed_word& word : words)
        file += word.sent + " ";
    feeder client;
    client.start(file);
    int shown = 0;
    for (const placed_word& word : words) {
        SCOPED_TRACE(word.name);
        ++shown;
        const std::string expected = spaces(26 - word.focus) + word.shown;
        ASSERT_TRUE(wait_for_row(11, expected)) << "row 11: " << row(11);
        std::vector<std::string> screen = rows();
        ASSERT_EQ(screen.size(), 24u);
        for (std::size_t number = 0; number < 22; ++number) {
            std::string wanted = number == 10 || number == 12 ? spaces(26) + GUIDE : number == 11 ? expected : "";
            EXPECT_EQ(screen[number], wanted) << "row " << number;
        }
        EXPECT_EQ(screen[22].rfind(" connection from 127.0.0.1:", 0), 0u) << screen[22];
        EXPECT_EQ(screen[23].rfind(" running  60 wpm  shown " + std::to_string(shown) + "  ", 0), 0u)
            << screen[23];
        EXPECT_NE(screen[23].find("  from 127.0.0.1:"), std::string::npos) << screen[23];
        EXPECT_EQ(bold_characters(rows(true)[11]), word.shown.substr(static_cast<std::size_t>(word.focus), 1));
    }
    EXPECT_EQ(pane_format("#{pane_title}"), title);

    ASSERT_TRUE(client.ends_within(FEED_END_MS));
    ASSERT_TRUE(wait_for_row_part(23, "  waiting on 127.0.0.1:32767"));
    EXPECT_EQ(row(23).rfind(" running  60 wpm  shown 4  ", 0), 0u) << row(23);
    EXPECT_EQ(row(22).rfind(" connection closed: 4 words,", 0), 0u) << row(22);
    EXPECT_EQ(row(11), "");
    EXPECT_EQ(pane_format("#{pane_title}"), title);
}

TEST_F(screen_display, places_a_word_of_wide_characters_by_its_display_width)
{
    const placed_word words[] = {
        {"Latin with two-byte letters", "Grüße", "Grüße", 1},
        {"Japanese, two columns a character", "日本語", "日本語", 1},
        {"full-width Latin, two columns a character", "ＡＢＣ", "ＡＢＣ", 1},
        {"half-width katakana, one column a character", "ｶﾀｶﾅ", "ｶﾀｶﾅ", 1},
    };
    ASSERT_TRUE(start("--wpm 60"));
    std::string file;
    for (const placed_word& word : words)
        file += word.sent + " ";
    feeder client;
    client.start(file);
    ASSERT_TRUE(wait_for_row_part(23, "shown 1"));
    const int widths[] = {1, 2, 2, 1};
    for (std::size_t index = 0; index < std::size(words); ++index) {
        SCOPED_TRACE(words[index].name);
        ASSERT_TRUE(wait_for_row(11, spaces(26 - widths[index] * words[index].focus) + words[index].shown))
            << "row 11: " << row(11);
        EXPECT_EQ(row(10), spaces(26) + GUIDE);
    }
}

// A terminal that does no bidi of its own (tmux is one) draws each
// character where it is written, so a right-to-left word is written as it
// is to appear: its first letter rightmost, digits within it left to right,
// its focus letter still in the guides' column. One that orders it itself
// (--terminal-bidi) is given it in reading order.
struct ordered_word {
    std::string name;
    std::string sent;
    std::string drawn; // from the left, as the terminal's cells hold it
    int before_focus;  // the columns drawn left of the focus letter
    std::string focus;
};

class screen_of_right_to_left : public screen_display {
protected:
    void expect_ordered(const std::string& options, const std::vector<ordered_word>& words)
    {
        ASSERT_TRUE(start(options));
        std::string file;
        for (const ordered_word& word : words)
            file += word.sent + " ";
        feeder client;
        client.start(file);
        for (const ordered_word& word : words) {
            SCOPED_TRACE(word.name);
            ASSERT_TRUE(wait_for_row(11, spaces(26 - word.before_focus) + word.drawn)) << "row 11: " << row(11);
            const std::vector<std::string> marked = rows(true);
            ASSERT_GT(marked.size(), 11u);
            EXPECT_EQ(bold_column(marked[11]), 26)
                << "the focus letter " << word.focus << " in the guides' column";
        }
    }
};

TEST_F(screen_of_right_to_left, writes_a_right_to_left_word_as_it_is_read_where_the_terminal_does_no_bidi)
{
    const std::vector<ordered_word> words = {
        {"Hebrew", "שלום", "םולש", 2, "ל"},
        {"Arabic", "سلام", "مالس", 2, "ل"},
        {"Hebrew with digits", "שנת2024", "2024תנש", 4, "ת"},
        {"Latin stays", "Latin", "Latin", 1, "a"},
    };
    expect_ordered("--wpm 60", words);
}

TEST_F(screen_of_right_to_left, gives_a_terminal_that_does_its_own_bidi_the_word_in_reading_order)
{
    const std::vector<ordered_word> words = {
        {"Hebrew", "שלום", "שלום", 1, "ל"},
        {"Arabic", "سلام", "سلام", 1, "ل"},
    };
    expect_ordered("--wpm 60 --terminal-bidi", words);
}

// --- keys ----------------------------------------------------------------------

std::string numbered_words(int count, std::vector<std::string>& words)
{
    std::string file;
    for (int number = 1; number <= count; ++number) {
        char word[16];
        static_cast<void>(std::snprintf(word, sizeof word, "w%03d", number));
        words.emplace_back(word);
        file += words.back() + "\n";
    }
    return file;
}

TEST_F(screen_display, space_holds_the_client_shows_the_last_words_and_steps_back_until_it_resumes)
{
    std::vector<std::string> words;
    const std::string file = numbered_words(120, words);
    ASSERT_TRUE(start("--once --wpm 1200"));
    feeder client;
    client.start(file);
    ASSERT_TRUE(wait_for([](const std::vector<std::string>& shown) { return shown_count(shown) >= 20; }));
    keys({"Space"});
    ASSERT_TRUE(wait_for_row_part(23, " paused  1200 wpm  "));
    // A word already on its way when the key came is still shown, and held.
    const std::vector<std::string> settled = settled_rows();
    const std::string held = settled.size() > 11 ? settled[11] : "";
    const std::string status = settled.size() > 23 ? settled[23] : "";
    const std::string received = read_whole_file(record_);
    sleep_ms(600); // a dozen words' time at this speed
    EXPECT_EQ(row(11), held);
    EXPECT_EQ(row(23), status);
    EXPECT_EQ(read_whole_file(record_), received) << "a word arrived while paused";
    EXPECT_FALSE(client.has_ended());

    // The record holds every word up to the one held, and nothing after it.
    std::size_t count = 0;
    while (count < words.size() && received.find(words[count] + '\0') != std::string::npos)
        ++count;
    ASSERT_GE(count, 20u);
    ASSERT_LE(count, words.size());
    EXPECT_EQ(received.size(), count * 5);
    EXPECT_EQ(held, spaces(25) + words[count - 1]);
    std::string context = " ";
    for (std::size_t index = count - 12; index < count; ++index)
        context += " " + words[index] + " ";
    context.pop_back();
    EXPECT_EQ(row(14), context);

    const std::pair<const char*, const char*> speeds[] = {
        {"+", "1220 wpm"}, {"Up", "1240 wpm"}, {"-", "1220 wpm"}, {"Down", "1200 wpm"}};
    for (const auto& [key, speed] : speeds) {
        keys({key});
        EXPECT_TRUE(wait_for_row_part(23, std::string(" paused  ") + speed + "  ")) << key << ": " << row(23);
    }

    // <- and -> step through the words shown, each with its focus letter
    // (the 0 of w0NN) and the context ending with it.
    for (std::size_t step = 1; step <= 3; ++step) {
        keys({"Left"});
        EXPECT_TRUE(wait_for_row(11, spaces(25) + words[count - 1 - step])) << row(11);
        EXPECT_TRUE(wait_for_row_part(23, " paused, " + std::to_string(step) + " back  ")) << row(23);
        EXPECT_EQ(bold_characters(rows(true)[11]), "0");
    }
    keys({"Right"});
    EXPECT_TRUE(wait_for_row(11, spaces(25) + words[count - 3])) << row(11);
    EXPECT_TRUE(wait_for_row_part(23, " paused, 2 back  ")) << row(23);
    EXPECT_NE(row(14).find(words[count - 3]), std::string::npos) << row(14);
    EXPECT_EQ(row(14).find(words[count - 1]), std::string::npos) << row(14);
    EXPECT_EQ(read_whole_file(record_), received) << "a word arrived while stepping back";

    // The resume goes on with the client's next word: nothing is skipped
    // and nothing comes twice.
    keys({"Space"});
    ASSERT_TRUE(client.ends_within(FEED_END_MS));
    std::string all;
    for (const std::string& word : words)
        all += word + '\0';
    EXPECT_EQ(read_whole_file(record_), all);
    // Leaving by itself, the listener leaves its last report on the terminal.
    EXPECT_TRUE(wait_for_restored());
    EXPECT_EQ(row(0).rfind("connection closed: 120 words, 600 bytes", 0), 0u) << row(0);
}

// --- ways out ------------------------------------------------------------------

enum class leaving { q_key, ctrl_c, sigterm_while_paused };

struct way_out {
    const char* name;
    bool while_showing;
    leaving how;
};

TEST_F(screen_display, q_sigint_and_sigterm_give_the_terminal_back)
{
    const way_out ways[] = {
        {"q while a word is shown", true, leaving::q_key},
        {"Ctrl+C while waiting for a client", false, leaving::ctrl_c},
        {"SIGTERM while paused", true, leaving::sigterm_while_paused},
    };
    for (const way_out& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(start("--wpm 60"));
        ASSERT_TRUE(wait_for_row_part(23, "waiting on"));
        EXPECT_EQ(pane_format("#{alternate_on} #{cursor_flag}"), "1 0");
        feeder client;
        if (way.while_showing) {
            client.start("one two three four\n");
            ASSERT_TRUE(wait_for_row_part(23, "shown 1"));
        }
        if (way.how == leaving::q_key) {
            keys({"q"});
        } else if (way.how == leaving::ctrl_c) {
            keys({"C-c"});
        } else {
            keys({"Space"});
            ASSERT_TRUE(wait_for_row_part(23, "paused"));
            ASSERT_TRUE(signal_listener(SIGTERM)) << "no listener runs in the pane";
        }
        EXPECT_TRUE(wait_for_restored());
        EXPECT_EQ(pane_format("#{alternate_on} #{cursor_flag}"), "0 1");
        EXPECT_TRUE(!way.while_showing || client.ends_within(FEED_END_MS));
    }
}

TEST_F(screen_display, a_fatal_error_gives_the_terminal_back_and_leaves_its_reason)
{
    // A listener that holds the port first, ended with the case on every path.
    ASSERT_TRUE(start_command({DISPLAY_LISTENER_PATH, "--quiet"}));
    ASSERT_TRUE(start("--wpm 60"));
    EXPECT_TRUE(wait_for_row(1, "terminal restored, exit 1"))
        << tmux({"capture-pane", "-p", "-t", SESSION}).output;
    EXPECT_NE(row(0).find("127.0.0.1:32767"), std::string::npos) << "the reason is gone: " << row(0);
    EXPECT_EQ(pane_format("#{alternate_on} #{cursor_flag}"), "0 1");
}

// --- the screen's size -----------------------------------------------------------

TEST_F(screen_display, follows_a_resize_and_shows_a_word_wider_than_the_screen_in_parts)
{
    const std::string wide = letters(100);
    // Each answer held 4 s: time enough, on a loaded machine under an
    // emulator, to see a word and press Space while it is on show.
    ASSERT_TRUE(start("--once --wpm 60 --pace 4000"));
    ASSERT_TRUE(wait_for_row_part(23, "waiting on"));

    // Between clients: 60 by 20, the focus column 20, the word on row 9.
    tmux({"resize-window", "-t", SESSION, "-x", "60", "-y", "20"});
    ASSERT_TRUE(wait_for_row_part(19, " waiting on 127.0.0.1:32767"));
    EXPECT_EQ(row(8), spaces(20) + GUIDE);
    feeder client;
    client.start("alpha " + wide + "\n");
    ASSERT_TRUE(wait_for_row(9, spaces(19) + "alpha"));

    // While a word is held: 70 by 22, the focus column 23, the word on row 10.
    keys({"Space"});
    ASSERT_TRUE(wait_for_row_part(19, "paused"));
    tmux({"resize-window", "-t", SESSION, "-x", "70", "-y", "22"});
    ASSERT_TRUE(wait_for_row(10, spaces(22) + "alpha"));
    EXPECT_NE(row(21).find("paused"), std::string::npos) << row(21);
    EXPECT_EQ(row(9), spaces(23) + GUIDE);
    keys({"Space"});

    // 100 letters on 70 columns, one kept for the mark that more follows:
    // 69 of them from the left edge and the mark, then 31 with their focus
    // letter, the 11th, in the focus column.
    std::vector<std::string> parts_seen;
    EXPECT_TRUE(wait_for(
        [&](const std::vector<std::string>& shown) {
            const std::string now = shown.size() > 10 ? shown[10] : "";
            if (parts_seen.empty() || parts_seen.back() != now)
                parts_seen.push_back(now);
            return now == spaces(13) + wide.substr(69);
        },
        "the wide word's second part on row 10"));
    EXPECT_NE(std::find(parts_seen.begin(), parts_seen.end(), wide.substr(0, 69) + "\u2010"), parts_seen.end())
        << "row 10 never showed the wide word's first part with its mark";
    EXPECT_TRUE(client.ends_within(FEED_END_MS));
}

// --- the status line and small terminals -------------------------------------------

TEST_F(screen_display, a_narrow_status_line_keeps_the_paused_state_and_the_speed)
{
    ASSERT_TRUE(start("--once --wpm 60", 40, 10));
    feeder client;
    client.start("one two three four five\n");
    ASSERT_TRUE(wait_for_row_part(9, "shown 1"));
    keys({"Space"});
    EXPECT_TRUE(wait_for_row_part(9, " paused  60 wpm  shown ")) << row(9);
    EXPECT_LE(row(9).size(), 40u);
    tmux({"resize-window", "-t", SESSION, "-x", "20", "-y", "5"});
    EXPECT_TRUE(wait_for_row(4, " paused  60 wpm")) << row(4);
    keys({"Space"});
    EXPECT_TRUE(wait_for_row(4, " running  60 wpm")) << row(4);
    EXPECT_TRUE(client.ends_within(FEED_END_MS));
}

// The status line counts only the clients still in the line: one that
// leaves before its turn is counted out.
TEST_F(screen_display, the_status_line_counts_out_a_client_that_left_the_line)
{
    ASSERT_TRUE(start("--wpm 1500", 120, 24));
    raw_client served;
    std::string answers;
    ASSERT_TRUE(connect_to(served));
    ASSERT_TRUE(exchange(served, std::string("one") + '\0', answers));
    auto gone = std::make_unique<raw_client>();
    ASSERT_TRUE(connect_to(*gone));
    EXPECT_TRUE(wait_for_row_part(23, "  1 waiting  ")) << row(23);
    gone.reset();
    EXPECT_TRUE(wait_for([](const std::vector<std::string>& shown) {
        return !shown.empty() && shown.back().find(" waiting  ") == std::string::npos &&
               shown[22].find("left the line: ") != std::string::npos;
    })) << row(22)
        << "\n"
        << row(23);
}

TEST_F(screen_display, bound_to_every_address_names_the_machines_addresses)
{
    if (run_program({"ip", "addr", "add", "192.0.2.7/24", "dev", "lo"}, "").exit_status != 0)
        GTEST_SKIP() << "cannot add an address in the test's network";
    ASSERT_TRUE(start("--bind 0.0.0.0 --wpm 60"));
    EXPECT_TRUE(wait_for_row_part(23, "  waiting on 192.0.2.7:32767")) << row(23);
    EXPECT_EQ(row(23).find("0.0.0.0"), std::string::npos) << row(23);
}

TEST_F(screen_display, keeps_the_word_visible_on_one_or_two_rows)
{
    for (int rows : {1, 2}) {
        SCOPED_TRACE(std::to_string(rows) + " rows");
        ASSERT_TRUE(start("--once --wpm 60", 80, rows));
        feeder client;
        client.start("alpha beta\n");
        EXPECT_TRUE(wait_for_row(0, spaces(25) + "alpha")) << row(0);
        if (rows == 2) {
            EXPECT_EQ(row(1).rfind(" running  60 wpm  shown 1", 0), 0u) << row(1);
        }
        EXPECT_TRUE(wait_for_row(0, spaces(25) + "beta")) << row(0);
        EXPECT_TRUE(client.ends_within(FEED_END_MS));
        EXPECT_TRUE(wait_for_free_port(LISTENER_PORT, WAIT_MS));
    }
}

TEST_F(screen_display, the_context_shows_the_dozen_and_marks_the_words_it_cuts)
{
    std::string file;
    for (char letter = 'a'; letter <= 'p'; ++letter)
        file += std::string(30, letter) + "\n";
    ASSERT_TRUE(start("--once --wpm 1500", 60, 20));
    feeder client;
    client.start(file);
    ASSERT_TRUE(wait_for([](const std::vector<std::string>& shown) { return shown_count(shown) >= 13; }));
    keys({"Space"});
    ASSERT_TRUE(wait_for_row_part(19, " paused  "));
    const std::vector<std::string> settled = settled_rows();
    std::string context;
    for (std::size_t number = 12; number < 18 && number < settled.size(); ++number)
        context += settled[number] + "\n";
    std::size_t marks = 0;
    for (std::size_t at = context.find("\u2026"); at != std::string::npos; at = context.find("\u2026", at + 1))
        ++marks;
    EXPECT_EQ(marks, 12u) << context;
    const char held = row(9).at(20);
    EXPECT_NE(context.find(std::string(15, held) + "\u2026\n"), std::string::npos) << context;
    keys({"Space"});
    EXPECT_TRUE(client.ends_within(FEED_END_MS));
}

// --- text as a reader reads it -------------------------------------------------------

// tmux keeps no zero-width joiner in its cells: it draws the people of a
// family side by side, and capture-pane gives them back without it.
std::string as_tmux_keeps_it(std::string text)
{
    const std::string joiner = "\u200d";
    for (std::size_t at = text.find(joiner); at != std::string::npos; at = text.find(joiner, at))
        text.erase(at, joiner.size());
    return text;
}

TEST_F(screen_display, shows_each_word_as_a_reader_reads_it_with_its_focus_character)
{
    const std::vector<reader_text_case> cases = read_reader_text_cases(READER_TEXT_CASES);
    ASSERT_GE(cases.size(), 5u) << READER_TEXT_CASES;
    std::string file;
    for (const reader_text_case& word : cases)
        file += word.sent + "\n";
    // The table holds each text in reading order; a right-to-left one is
    // written so with --terminal-bidi (and in visual order without it, as
    // screen_of_right_to_left tells).
    ASSERT_TRUE(start("--once --wpm 100 --terminal-bidi"));
    feeder client;
    client.start(file);
    for (const reader_text_case& word : cases) {
        SCOPED_TRACE(word.name);
        ASSERT_TRUE(wait_for_row_part(11, as_tmux_keeps_it(word.shown))) << row(11);
        EXPECT_EQ(bold_characters(rows(true)[11]), as_tmux_keeps_it(word.focus));
    }
    EXPECT_TRUE(client.ends_within(FEED_END_MS));
}

// Joined emoji, flags and combining marks, which a terminal may draw wider
// or narrower than the listener's table of widths: after each word, the
// word's row must be what a clean terminal shows of that word alone, with
// nothing of the word before left over.
TEST_F(screen_display, each_word_leaves_its_row_as_a_clean_terminal_shows_it)
{
    const std::vector<std::string> words = {
        "rainbow",
        "\U0001F3F3\uFE0F\u200D\U0001F308", // the rainbow flag: a white flag, VS16, a joiner, a rainbow
        "done.",
        "\U0001F469\u200D\U0001F469\u200D\U0001F467", // a family, three people joined
        "x",
        "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", // two flags of regional indicators
        "cafe\u0301s",                              // a combining accent
        "\u2764\uFE0F",                             // a heart made an emoji by VS16
        "end",
    };
    // A listener of its own each time, once the one before has let the port go.
    const auto start_afresh = [this] {
        tmux({"kill-session", "-t", SESSION});
        return wait_for_free_port(LISTENER_PORT, WAIT_MS) && start("--wpm 1500");
    };
    // One word on a clean terminal: its listener's first word.
    const auto shown_alone = [&](const std::string& word) {
        raw_client client;
        std::string answers;
        if (!start_afresh() || !connect_to(client) || !exchange(client, word + '\0', answers))
            return std::string("(not shown)");
        wait_for([](const std::vector<std::string>& shown) { return shown_count(shown) == 1; });
        return row(11);
    };
    std::vector<std::string> clean;
    clean.reserve(words.size());
    for (const std::string& word : words)
        clean.push_back(shown_alone(word));

    ASSERT_TRUE(start_afresh());
    raw_client client;
    ASSERT_TRUE(connect_to(client));
    std::string answers;
    for (std::size_t index = 0; index < words.size(); ++index) {
        SCOPED_TRACE("after " + words[index]);
        ASSERT_TRUE(exchange(client, words[index] + '\0', answers));
        const int count = static_cast<int>(index) + 1;
        ASSERT_TRUE(
            wait_for([count](const std::vector<std::string>& shown) { return shown_count(shown) == count; }));
        EXPECT_EQ(row(11), clean[index]);
    }
}

// --- the page's address --------------------------------------------------------------

// The rows of a QR code drawn from `first` on: its rows of modules, those
// of its quiet zone (blank) left out.
std::vector<std::string> code_rows(const std::vector<std::string>& shown, std::size_t first)
{
    std::vector<std::string> rows;
    std::size_t number = first;
    while (number < shown.size() && shown[number].empty())
        ++number;
    for (; number < shown.size() && !shown[number].empty(); ++number)
        rows.push_back(shown[number]);
    return rows;
}

// With the web view beyond loopback the screen says where a phone opens the
// page, token included, and c shows the QR code the web view writes on a
// terminal's standard error, and hides it again.
TEST_F(screen_display, shows_the_pages_address_with_its_token_and_its_qr_code_on_c)
{
    const std::string token = "0123456789abcdef0123456789abcdef";
    const std::string url = "http://192.0.2.7:8327/?token=" + token;
    if (run_program({"ip", "addr", "add", "192.0.2.7/24", "dev", "lo"}, "").exit_status != 0)
        GTEST_SKIP() << "cannot add an address in the test's network";
    if (run_program({DISPLAY_LISTENER_PATH, "--help"}, "").output.find("--web") == std::string::npos)
        GTEST_SKIP() << "display_listener is built without its web view";

    // The web view alone, its standard error the pane: the address and its QR code.
    const std::string printing = "DISPLAY_LISTENER_TOKEN=" + token +
                                 " " DISPLAY_LISTENER_PATH
                                 " --web 0.0.0.0:8327 --bind 0.0.0.0 >/dev/null; exec sleep 600";
    tmux({"new-session", "-d", "-s", SESSION, "-x", "120", "-y", "30", "bash", "-c", printing});
    // After the line of the viewers it can serve.
    const std::string address_line = "display_listener: web view on " + url;
    const auto code_below_address = [&](const std::vector<std::string>& shown) {
        const auto address = std::find(shown.begin(), shown.end(), address_line);
        return address == shown.end() ? std::vector<std::string> {}
                                      : code_rows(shown, static_cast<std::size_t>(address - shown.begin()) + 1);
    };
    ASSERT_TRUE(wait_for([&](const std::vector<std::string>& shown) {
        return code_below_address(shown).size() > 10;
    })) << row(0);
    const std::vector<std::string> code = code_below_address(settled_rows());

    tmux({"kill-session", "-t", SESSION});
    ASSERT_TRUE(wait_for_free_port(LISTENER_PORT, WAIT_MS) && wait_for_free_port(8327, WAIT_MS));
    ASSERT_TRUE(start("--web 0.0.0.0:8327 --bind 0.0.0.0", 120, 30, "DISPLAY_LISTENER_TOKEN=" + token));
    EXPECT_TRUE(wait_for_row(0, " web view on " + url + "  (c: its QR code)")) << row(0);
    keys({"c"});
    // Its rows of modules are as many as half its modules across, plus one,
    // and the quiet zone adds two modules on each side.
    const int width = 2 * static_cast<int>(code.size()) - 1 + 4;
    const std::string indent = spaces((120 - width) / 2);
    EXPECT_TRUE(wait_for([&](const std::vector<std::string>& shown) {
        std::vector<std::string> drawn = code_rows(shown, 0);
        if (drawn.size() != code.size())
            return false;
        for (std::size_t number = 0; number < code.size(); ++number)
            if (drawn[number] != indent + code[number])
                return false;
        return true;
    })) << tmux({"capture-pane", "-p", "-t", SESSION}).output;
    keys({"c"});
    EXPECT_TRUE(wait_for_row(0, " web view on " + url + "  (c: its QR code)")) << row(0);
    EXPECT_EQ(row(13), spaces(40) + GUIDE);
}

// --- no terminal -----------------------------------------------------------------

TEST_F(screen_display, a_terminal_that_cannot_move_the_cursor_is_refused)
{
    const std::string script =
        std::string("TERM=dumb ") + DISPLAY_LISTENER_PATH + " --screen; echo exit $?; exec sleep 600";
    tmux({"new-session", "-d", "-s", SESSION, "-x", "80", "-y", "24", "bash", "-c", script});
    EXPECT_TRUE(wait_for_row(1, "exit 1")) << tmux({"capture-pane", "-p", "-t", SESSION}).output;
    EXPECT_EQ(row(0), "display_listener: --screen: the terminal type 'dumb' cannot move the cursor");
}

TEST(screen_without_a_terminal, says_so_and_exits)
{
    finished_program run = run_program({DISPLAY_LISTENER_PATH, "--screen"}, "");
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.errors, "display_listener: --screen: standard input and output must be a terminal\n");
    EXPECT_EQ(run.output, "");
}

// A sentence of a script written without spaces comes word by word, each
// drawn whole with its focus letter in the guides' column, as a Latin word's.
TEST_F(screen_display, shows_a_sentence_written_without_spaces_word_by_word_in_the_focus_column)
{
    const std::string sentences[] = {
        "\u65b0\u3057\u3044\u672c\u3092\u8aad\u307f\u307e\u3057\u305f\u3002",
        "\u0e20\u0e32\u0e29\u0e32\u0e44\u0e17\u0e22\u0e2a\u0e27\u0e22\u0e07\u0e32\u0e21"};
    ASSERT_TRUE(start("--wpm 60"));
    feeder client;
    client.start("cat " + sentences[0] + " " + sentences[1] + " end");
    std::vector<std::string> seen;
    std::vector<int> focus_columns;
    const auto deadline = clock_type::now() + std::chrono::seconds(60);
    while ((seen.empty() || seen.back() != "end") && clock_type::now() < deadline) {
        const std::vector<std::string> plain = rows();
        const std::vector<std::string> marked = rows(true);
        if (plain.size() > 11 && marked.size() > 11) {
            std::string word = plain[11].substr(std::min(plain[11].find_first_not_of(' '), plain[11].size()));
            if (!word.empty() && (seen.empty() || seen.back() != word)) {
                seen.push_back(word);
                focus_columns.push_back(bold_column(marked[11]));
            }
        }
        sleep_ms(20);
    }
    ASSERT_FALSE(seen.empty());
    ASSERT_EQ(seen.back(), "end") << "the words seen: " << testing::PrintToString(seen);
    std::string joined;
    for (const std::string& word : seen)
        joined += word;
    EXPECT_EQ(joined, "cat" + sentences[0] + sentences[1] + "end");
    EXPECT_GT(seen.size(), 6u) << "the sentences came whole: " << testing::PrintToString(seen);
    for (std::size_t index = 0; index < seen.size(); ++index)
        EXPECT_EQ(focus_columns[index], focus_columns[0]) << seen[index];
    EXPECT_TRUE(client.ends_within(FEED_END_MS));
}

// Words shown together stand on one row, a space between two, the focus
// letter of the middle one (the first of two) in the focus column.
TEST_F(screen_display, shows_words_together_on_the_middle_ones_focus_letter)
{
    ASSERT_TRUE(start("--wpm 60 --words 3"));
    ASSERT_TRUE(wait_for_row(23, " running  60 wpm  shown 0  waiting on 127.0.0.1:32767"));
    feeder client;
    client.start("one two three four five");
    ASSERT_TRUE(wait_for_row(11, spaces(26 - 5) + "one two three")) << "row 11: " << row(11);
    EXPECT_EQ(bold_characters(rows(true)[11]), "w");
    ASSERT_TRUE(wait_for_row(11, spaces(26 - 1) + "four five")) << "row 11: " << row(11);
    EXPECT_EQ(bold_characters(rows(true)[11]), "o");
    EXPECT_TRUE(client.ends_within(FEED_END_MS));
}

} // namespace
