// A stand-in for the presentation: it opens the web view on the options
// given (--web [ADDR:]PORT, as the listener takes it) and shows it words at
// a steady pace, steps back and forth while paused, and answers the pages'
// commands as the presentation would. Each command taken is printed on
// standard output, one line each, for the tests to read. Its words are the
// lines of the file WEB_VIEW_DRIVER_WORDS names, where set (each focused at
// its fourth byte, for ASCII words), a fixed sample of awkward words
// otherwise.
#include "options.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "views/web/web_view.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct sample_word {
    std::string before;
    std::string focus;
    std::string after;
    bool right_to_left;
};

const sample_word SAMPLE[] = {
    {"", "T", "he", false},
    {"q", "u", "ick", false},
    {"br", "o", "wn", false},
    {"", "<", "script>alert(1)</script>", false},
    {"<i", "m", "g src=x onerror=alert(1)>", false},
    {"java", "s", "cript:alert(1)", false},
    {"extra", "o", "rdinarily", false},
    {"\u6f22", "\u5b57", "\u304b\u306a", false},
    {"ca", "f", "e\u0301", false},
    {"\u05e9\u05dc", "\u05d5", "\u05dd", true},
    {"\"q", "u", "oted\\", false},
    {"antidisestablish", "m", "entarianism", false},
};

// Words are numbered from 1, and shown is the number of the latest; number n is words[(n - 1) %
// size], so the list repeats. steps_back is above 0 only while paused.
struct driver_state {
    std::vector<sample_word> words;
    std::vector<std::string> context_words;
    std::uint64_t shown = 0;
    std::uint64_t wpm = 300;
    std::size_t viewers = 0;
    std::size_t steps_back = 0;
    bool paused = false;
    bool quit = false;
    view web {};
};

driver_state state;
// The handler does no more than set this flag, of the type the standard lets a signal handler
// write; the main loop does the closing.
volatile std::sig_atomic_t stop_asked = 0;

void on_signal(int)
{
    stop_asked = 1;
}

// Indexed by the command's numeric value in act, so the order must follow that of the enum.
const char* COMMAND_NAMES[] = {"toggle", "pause",   "resume",  "faster", "slower",
                               "back",   "forward", "viewers", "quit"};

void show_current_state()
{
    char peer[] = "192.0.2.1:40000";
    // The running time is worked out, not measured: 150 words at 300 a minute give 150 * 60 / 300
    // = 30 s, and a new pace changes it for the words already shown too. The pace must not be 0.
    presentation_state shown_state {
        .peer = peer,
        .waiting_on = "127.0.0.1:32767",
        .words_shown = state.shown,
        .words_per_minute = state.wpm,
        .rate_shown = state.paused ? 0 : state.wpm,
        .running_s = state.shown * 60 / state.wpm,
        .paused = state.paused,
        .viewers = state.viewers,
        .clients_waiting = 0,
        .report = "",
    };
    state.web.show_state(shown_state);
}

void show_sample(std::size_t steps_back)
{
    // With 10 shown and 3 steps back this is word 7, at index 6 of a long enough list. steps_back
    // must be below shown, or the unsigned subtraction below it would wrap.
    std::uint64_t number = state.shown - steps_back;
    const sample_word& word = state.words[static_cast<std::size_t>((number - 1) % state.words.size())];
    // A minute is 60,000,000 us, so 300 words a minute give each 200,000 us. oldest uses the same
    // two limits as step_back in act and is true where that would refuse a further step: with 3
    // shown, at 2 steps back, unless CONTEXT_WORDS ends it sooner.
    presented_word presented {
        .before = word.before.c_str(),
        .focus = word.focus.c_str(),
        .after = word.after.c_str(),
        .showing_us = 60000000 / state.wpm,
        .number = number,
        .steps_back = steps_back,
        .right_to_left = word.right_to_left,
        .oldest = steps_back + 1 >= state.shown || steps_back + 1 >= CONTEXT_WORDS,
    };
    state.web.show_word(presented);
}

void show_context()
{
    std::vector<const char*> words;
    state.context_words.clear();
    // Starts so that at most CONTEXT_WORDS words are taken, the latest included: were the limit 5,
    // 8 shown would give words 4 to 8. With nothing shown the loop does not run.
    for (std::uint64_t number = state.shown > CONTEXT_WORDS ? state.shown - CONTEXT_WORDS + 1 : 1;
         number <= state.shown; ++number) {
        const sample_word& word = state.words[static_cast<std::size_t>((number - 1) % state.words.size())];
        state.context_words.push_back(word.before + word.focus + word.after);
    }
    // The pointers are taken only once all the strings are in, because a growing vector moves its
    // strings and would leave earlier pointers dangling.
    for (const std::string& word : state.context_words)
        words.push_back(word.c_str());
    state.web.show_context(words.data(), words.size());
}

void set_paused(bool paused)
{
    // A second pause must not send the context again or lose the place stepped back to.
    if (paused == state.paused)
        return;
    state.paused = paused;
    state.steps_back = 0;
    if (paused)
        show_context();
    else
        state.web.show_context(nullptr, 0);
    show_current_state();
}

void act(presentation_command command, std::uint64_t value)
{
    // Printed before it is carried out, and also when it then changes nothing, as a step back
    // while running does.
    std::printf("%s %llu\n", COMMAND_NAMES[static_cast<int>(command)], static_cast<unsigned long long>(value));
    // Output to a pipe is buffered, so a test waiting for the line would not see it without the
    // flush.
    static_cast<void>(std::fflush(stdout));
    switch (command) {
    case presentation_command::toggle_pause:
        set_paused(!state.paused);
        break;
    case presentation_command::pause:
        set_paused(true);
        break;
    case presentation_command::resume:
        set_paused(false);
        break;
    case presentation_command::faster:
        // Stops at 1500: from 1490 the sum is 1510, so 1500 is taken.
        state.wpm = state.wpm + 20 > 1500 ? 1500 : state.wpm + 20;
        show_current_state();
        break;
    case presentation_command::slower:
        // From 100 to 80, from 80 to 60, and from anything lower to 60; the test comes first so
        // that the unsigned pace cannot wrap or reach 0, by which others divide.
        state.wpm = state.wpm < 80 ? 60 : state.wpm - 20;
        show_current_state();
        break;
    case presentation_command::step_back:
        // Only while paused, and only as far as the first word or the reach of the context.
        if (state.paused && state.steps_back + 1 < state.shown && state.steps_back + 1 < CONTEXT_WORDS)
            show_sample(++state.steps_back);
        break;
    case presentation_command::step_forward:
        // Stepping down to 0 shows the latest word again.
        if (state.paused && state.steps_back > 0)
            show_sample(--state.steps_back);
        break;
    case presentation_command::viewers:
        state.viewers = static_cast<std::size_t>(value);
        show_current_state();
        break;
    case presentation_command::quit:
        state.quit = true;
        break;
    }
}

// A file that cannot be opened adds no words, and main then falls back on the sample.
void read_words(const char* path)
{
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr)
        return;
    char line[1024];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // strcspn gives the full length where there is no newline, as on a last line, so the write
        // then only replaces the ending zero.
        line[std::strcspn(line, "\n")] = '\0';
        if (line[0] == '\0')
            continue;
        std::size_t length = std::strlen(line);
        // Puts the focus about a quarter of the way in: "quick" has 5 bytes, (5 + 2) / 4 = 1, and
        // is split into q, u and ick. For one byte it is 0 and for two it is 1, so the focus lies
        // within the word.
        std::size_t focus = (length + 2) / 4;
        state.words.push_back({std::string(line, focus), std::string(line + focus, 1), line + focus + 1, false});
    }
    static_cast<void>(std::fclose(file));
}

} // namespace

// Ends with 2 when the options are refused or ask for no web view, and with 1 when the platform or
// the web view does not start.
int main(int argc, char** argv)
{
    if (!platform_start())
        return 1;
    listener_options options;
    if (parse_options(argc, argv, options) != parse_result::run || !options.web)
        return 2;
    const char* words_path = std::getenv("WEB_VIEW_DRIVER_WORDS");
    if (words_path != nullptr)
        read_words(words_path);
    if (state.words.empty())
        state.words.assign(std::begin(SAMPLE), std::end(SAMPLE));
    state.wpm = options.words_per_minute;
    if (!open_web_view(options, state.web))
        return 1;
    static_cast<void>(std::signal(SIGTERM, on_signal));
    static_cast<void>(std::signal(SIGINT, on_signal));
    // The state is given to the view before the first word.
    show_current_state();
    state.web.update_done();
    std::uint64_t next_word_ms = now_ms();
    while (stop_asked == 0 && !state.quit) {
        std::uint64_t now = now_ms();
        if (!state.paused && now >= next_word_ms) {
            ++state.shown;
            show_sample(0);
            show_current_state();
            state.web.update_done();
            // Counted from now and not from the time that was due, so a late turn is not followed
            // by a burst of words. At 300 a minute the next comes 200 ms on.
            next_word_ms = now + 60000 / state.wpm;
        }
        // While paused no word is due, but the wait still ends every 250 ms to look at the stop
        // flag. Otherwise it lasts until the next word, compared first because the unsigned
        // difference would wrap.
        int timeout = state.paused ? 250 : static_cast<int>(next_word_ms > now ? next_word_ms - now : 0);
        bool ready = false;
        socket_handle waited = state.web.input;
        if (wait_for_any(&waited, &ready, 1, timeout) == wait_result::socket_ready && ready) {
            state.web.take_input(act);
            state.web.update_done();
        }
    }
    state.web.close();
    return 0;
}
