#include "display/presentation.h"

#include "display/history.h"
#include "display/showing_time.h"
#include "display/word_parts.h"
#include "loop.h"
#include "options.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "text/hyphenation.h"
#include "text/safe_text.h"
#include "text/text_characters.h"
#include "text/word_breaks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t FORMS = 2; // the reader form, and the bytes form for views that show ASCII only
constexpr std::size_t READER = 0;
constexpr std::size_t BYTES = 1;
constexpr std::size_t TEXT_SIZE = sizeof(character_text::text);
constexpr std::uint64_t SECOND_US = std::uint64_t {1000} * 1000;
constexpr std::uint64_t MINUTE_US = 60 * SECOND_US;
// The longest a group of words waits for its next word (the end of a file,
// a client gone or slow) before it is shown with the words it has.
constexpr std::uint64_t GATHER_US = std::uint64_t {200} * 1000;
constexpr std::size_t MOST_INNER_WORDS = MOST_WORDS_AT_A_TIME * MOST_WORD_BREAKS;

// The latest group of words come and the part of it shown: the words the
// client sent together, a space between two. While `in_hand` it is still
// being shown: its part ends at `deadline_us` unless paused. Its words as a
// reader reads them (a word of a script written without spaces holds words
// of its own) come on show a step at a time, as many as are shown together
// and fit, each kept in the history as it comes; `raw_first` and `raw_end`
// are the part of the step on show, in the step's own bytes, less than all
// of it where one word is wider than the view.
struct latest_word {
    bool in_hand;
    bool on_show;
    unsigned char bytes[MOST_WORD_BYTES];
    std::size_t inner_firsts[MOST_INNER_WORDS];
    std::size_t inner_ends[MOST_INNER_WORDS];
    std::size_t inner_count;
    std::size_t step_first; // the words on show: step_first up to step_end
    std::size_t step_end;
    std::uint64_t step_number; // the last of them, as the history numbers it
    std::size_t raw_first;
    std::size_t raw_end;
    std::uint64_t part_us;
    std::uint64_t deadline_us;
    bool part_seen; // shown to the reader, not hidden behind a step back
};

// Words come and not yet on show. A group gathers up to words_at_a_time
// words, each answered at once but the last, which is answered once the
// group has been shown; it closes when full, after GATHER_US, or when its
// client goes, and comes on show as soon as the latest group's showing is
// over. Behind a closed group another may start, its first word held.
struct word_group {
    unsigned char bytes[MOST_WORD_BYTES]; // its words, a space between two
    std::size_t size;
    std::size_t ends[MOST_WORDS_AT_A_TIME];
    std::size_t count;
    bool closed;
    std::uint64_t first_came_us;
};

constexpr std::size_t MOST_GROUPS_WAITING = 2;

struct presentation {
    view views[MOST_VIEWS];
    std::size_t form_of_view[MOST_VIEWS];
    std::size_t view_count;
    bool form_used[FORMS];
    bool reports_to_standard_error;
    bool told;

    std::uint64_t words_per_minute;
    std::uint64_t words_at_a_time;
    bool paused;
    bool asked_to_quit;
    std::size_t steps_back;
    std::uint64_t last_answered_us;

    std::uint64_t words_since_start;
    std::uint64_t words_of_client;
    std::uint64_t words_answered;      // of this client
    std::uint64_t running_answered_us; // the running time at the last answer
    std::uint64_t running_us;          // of this client, up to running_since
    std::uint64_t running_since;
    bool running;
    std::uint64_t running_s_told;

    char peer[PEER_NAME_SIZE];
    char waiting_on[WAITING_ON_SIZE];
    char report[REPORT_LINE_SIZE];
    std::size_t viewers;
    std::size_t clients_waiting;
    view_address address;

    word_history history;
    latest_word latest;
    word_group groups[MOST_GROUPS_WAITING];
    std::size_t groups_waiting;
    bool answer_owed; // the word presented last is not answered yet
};

presentation shown_words;
character_text word_text[FORMS];
char word_parts[FORMS][TEXT_SIZE + 3];
text_character part_characters[FORMS][MOST_WORD_BYTES + 4];
char context_text[FORMS][CONTEXT_WORDS][TEXT_SIZE];
hyphen_points word_points; // of the word whose texts are made, where it is wider than a view

std::uint64_t now()
{
    return loop_now_us();
}

// --- telling the views -------------------------------------------------------

void tell_word(const presented_word (&word)[FORMS])
{
    for (std::size_t index = 0; index < shown_words.view_count; ++index)
        shown_words.views[index].show_word(word[shown_words.form_of_view[index]]);
    shown_words.told = true;
}

std::uint64_t running_us_now()
{
    const presentation& p = shown_words;
    return p.running_us + (p.running ? now() - p.running_since : 0);
}

void tell_state()
{
    presentation& p = shown_words;
    std::uint64_t running = running_us_now();
    std::uint64_t answered_in = p.running_answered_us;
    presentation_state state {
        .peer = p.peer,
        .waiting_on = p.waiting_on,
        .words_shown = p.words_of_client,
        .words_per_minute = p.words_per_minute,
        .rate_shown = answered_in > 0 ? (p.words_answered * MINUTE_US + answered_in / 2) / answered_in : 0,
        .running_s = running / SECOND_US,
        .paused = p.paused,
        .viewers = p.viewers,
        .clients_waiting = p.clients_waiting,
        .report = p.report,
        .address = p.address,
        .words_at_a_time = p.words_at_a_time,
    };
    p.running_s_told = state.running_s;
    for (std::size_t index = 0; index < p.view_count; ++index)
        p.views[index].show_state(state);
    p.told = true;
}

void finish_telling()
{
    if (!shown_words.told)
        return;
    shown_words.told = false;
    for (std::size_t index = 0; index < shown_words.view_count; ++index)
        if (shown_words.views[index].update_done != nullptr)
            shown_words.views[index].update_done();
}

// --- the words shown before ----------------------------------------------------

const history_entry& entry_back(std::size_t steps)
{
    return entry_back(shown_words.history, steps);
}

// While paused, the dozen words up to the one on show; none otherwise.
std::size_t context_count()
{
    const presentation& p = shown_words;
    if (!p.paused || !p.latest.on_show)
        return 0;
    std::size_t available = p.history.count - p.steps_back;
    return available < CONTEXT_WORDS ? available : CONTEXT_WORDS;
}

void tell_context()
{
    presentation& p = shown_words;
    const char* words[FORMS][CONTEXT_WORDS] {};
    const std::size_t count = context_count();
    for (std::size_t form = 0; form < FORMS; ++form) {
        for (std::size_t index = 0; index < count && p.form_used[form]; ++index) {
            const history_entry& entry = entry_back(p.steps_back + count - 1 - index);
            make_text(entry.bytes, entry.size, form == READER ? text_form::reader : text_form::bytes,
                      context_text[form][index]);
            words[form][index] = context_text[form][index];
        }
    }
    for (std::size_t index = 0; index < p.view_count; ++index)
        p.views[index].show_context(words[p.form_of_view[index]], count);
    p.told = true;
}

// --- parts and their time ------------------------------------------------------

// The narrowest view's columns and form; 0 columns where no view limits them.
std::size_t narrowest_view(std::size_t& form)
{
    std::size_t narrowest = 0;
    form = READER;
    for (std::size_t index = 0; index < shown_words.view_count; ++index) {
        const view& each = shown_words.views[index];
        std::size_t columns = each.word_columns != nullptr ? each.word_columns() : 0;
        if (columns > 0 && (narrowest == 0 || columns < narrowest)) {
            narrowest = columns;
            form = shown_words.form_of_view[index];
        }
    }
    return narrowest;
}

// The end of the longest part from `raw_first` on that fits the narrowest
// view; one character at least.
std::size_t part_end(std::size_t raw_first)
{
    std::size_t form = READER;
    std::size_t columns = narrowest_view(form);
    return part_end(word_text[form], raw_first, columns, word_points);
}

// The dictionary is asked only for a word that must be split.
void find_word_points()
{
    std::size_t form = READER;
    std::size_t columns = narrowest_view(form);
    const character_text& text = word_text[form];
    word_points.count = 0;
    if (columns > 0 && columns_between(text.characters, 0, text.count) > columns)
        find_hyphen_points(word_text[READER], word_points);
}

void make_word_texts(const unsigned char* bytes, std::size_t size)
{
    for (std::size_t form = 0; form < FORMS; ++form)
        if (shown_words.form_used[form] || form == READER)
            make_character_text(bytes, size, form == READER ? text_form::reader : text_form::bytes,
                                word_text[form]);
    find_word_points();
}

std::uint64_t part_time_us(std::size_t raw_first, std::size_t raw_end)
{
    return part_time_us(word_text[READER], raw_first, raw_end, shown_words.words_per_minute);
}

// Where the latest group's step starts in its bytes, and how long it is.
std::size_t step_start()
{
    const latest_word& latest = shown_words.latest;
    return latest.inner_firsts[latest.step_first];
}

std::size_t step_size()
{
    const latest_word& latest = shown_words.latest;
    return latest.inner_ends[latest.step_end - 1] - step_start();
}

std::size_t step_word_count()
{
    const latest_word& latest = shown_words.latest;
    return latest.on_show ? latest.step_end - latest.step_first : 1;
}

// The text of several words, a space between two where they came apart,
// each word's made as it would be alone (a space in a word is escaped).
void make_joined_text(std::size_t form, character_text& joined)
{
    static character_text one;
    const latest_word& latest = shown_words.latest;
    const std::size_t start = step_start();
    joined.size = 0;
    joined.count = 0;
    for (std::size_t index = latest.step_first; index < latest.step_end; ++index) {
        const std::size_t first = latest.inner_firsts[index];
        if (index > latest.step_first && first > latest.inner_ends[index - 1]) {
            joined.characters[joined.count++] = {latest.inner_ends[index - 1] - start, joined.size, 1, U' '};
            joined.text[joined.size++] = ' ';
        }
        make_character_text(latest.bytes + first, latest.inner_ends[index] - first,
                            form == READER ? text_form::reader : text_form::bytes, one);
        std::memcpy(joined.text + joined.size, one.text, one.size);
        for (std::size_t character = 0; character < one.count; ++character) {
            text_character& each = joined.characters[joined.count++];
            each = one.characters[character];
            each.raw += first - start;
            each.first += joined.size;
        }
        joined.size += one.size;
    }
    joined.text[joined.size] = '\0';
    joined.characters[joined.count] = {step_size(), joined.size, 0, 0};
}

void make_step_texts()
{
    const latest_word& latest = shown_words.latest;
    if (latest.step_end - latest.step_first == 1) {
        make_word_texts(latest.bytes + step_start(), step_size());
        return;
    }
    for (std::size_t form = 0; form < FORMS; ++form)
        if (shown_words.form_used[form] || form == READER)
            make_joined_text(form, word_text[form]);
}

// The latest step's word `index`, in the step's own bytes.
std::size_t step_word_first(std::size_t index)
{
    return shown_words.latest.inner_firsts[index] - step_start();
}

std::size_t step_word_end(std::size_t index)
{
    return shown_words.latest.inner_ends[index] - step_start();
}

// The words shown together are read about the middle one: its focus is
// theirs (the first's of two).
std::size_t step_focus_word()
{
    const latest_word& latest = shown_words.latest;
    return latest.step_first + (latest.step_end - latest.step_first - 1) / 2;
}

// The words shown together are shown as long as each would be alone, so
// that the words a minute hold.
std::uint64_t step_time_us(std::size_t raw_first, std::size_t raw_end)
{
    const latest_word& latest = shown_words.latest;
    if (latest.step_end - latest.step_first == 1)
        return part_time_us(raw_first, raw_end);
    std::uint64_t sum = 0;
    for (std::size_t index = latest.step_first; index < latest.step_end; ++index)
        sum += part_time_us(step_word_first(index), step_word_end(index));
    return sum;
}

// A part as it is told: where it is in the text made, which of its words
// gives the focus, how long it stays, and how much of the text follows.
struct told_part {
    std::size_t raw_first;
    std::size_t raw_end;
    std::size_t focus_first;
    std::size_t focus_end;
    std::size_t size;
    std::size_t words; // the words of the history it shows
    std::uint64_t showing_us;
    std::uint64_t number;
};

// Shows the part of the text made.
void tell_part(const told_part& part, std::size_t steps_back)
{
    presented_word word[FORMS] {};
    bool right_to_left = starts_right_to_left(word_text[READER]);
    for (std::size_t form = 0; form < FORMS; ++form) {
        if (!shown_words.form_used[form])
            continue;
        word[form] = cut_at_focus_of(word_text[form], part.raw_first, part.raw_end, part.focus_first,
                                     part.focus_end, word_parts[form], part_characters[form]);
        word[form].showing_us = part.showing_us;
        word[form].number = part.number;
        word[form].steps_back = steps_back;
        word[form].right_to_left = right_to_left;
        word[form].oldest = steps_back + part.words >= shown_words.history.count;
        word[form].more_after = part.raw_end < part.size;
    }
    tell_word(word);
}

// The latest step's part [raw_first, raw_end), its texts made.
void tell_latest_part(std::size_t raw_first, std::size_t raw_end)
{
    const latest_word& latest = shown_words.latest;
    bool together = latest.step_end - latest.step_first > 1;
    std::size_t focus = step_focus_word();
    told_part part {raw_first,
                    raw_end,
                    together ? step_word_first(focus) : raw_first,
                    together ? step_word_end(focus) : raw_end,
                    step_size(),
                    step_word_count(),
                    step_time_us(raw_first, raw_end),
                    latest.step_number};
    tell_part(part, 0);
}

void tell_no_word()
{
    static const text_character NO_CHARACTERS[1] {};
    presented_word word[FORMS];
    for (presented_word& each : word)
        each = {"",
                "",
                "",
                0,
                shown_words.words_since_start,
                0,
                false,
                {NO_CHARACTERS, NO_CHARACTERS, NO_CHARACTERS},
                {0, 0, 0},
                true};
    tell_word(word);
}

// The latest step's part, as it stands.
void tell_latest()
{
    const latest_word& latest = shown_words.latest;
    if (!latest.on_show) {
        tell_no_word();
        return;
    }
    make_step_texts();
    tell_latest_part(latest.raw_first, latest.raw_end);
}

// A word shown again while paused: its first part, as the reader first met it.
void tell_stepped_back()
{
    const presentation& p = shown_words;
    if (p.steps_back == 0) {
        tell_latest();
    } else {
        const history_entry& entry = entry_back(p.steps_back);
        make_word_texts(entry.bytes, entry.size);
        std::size_t end = part_end(0);
        tell_part({0, end, 0, end, entry.size, 1, part_time_us(0, end), entry.number}, p.steps_back);
    }
    tell_context();
}

// --- the clock -----------------------------------------------------------------

// When the word before was answered, so that this one's time can count from
// there: otherwise the round trip to the client would come on top of every
// word, and the pace would hang on the network.
std::uint64_t showing_starts(std::uint64_t time_us, std::uint64_t at)
{
    std::uint64_t answered = shown_words.last_answered_us;
    bool follows_at_once = at >= answered && at - answered <= time_us / 4;
    return follows_at_once ? answered : at;
}

void start_running(std::uint64_t at)
{
    shown_words.running_since = at;
    shown_words.running = true;
}

void stop_running(std::uint64_t at)
{
    presentation& p = shown_words;
    if (p.running && at > p.running_since)
        p.running_us += at - p.running_since;
    p.running = false;
}

// Starts the latest step's part from `raw_first` on, its texts made; its
// time runs from `starts` unless paused, and then from the resume.
void start_part(std::size_t raw_first, std::uint64_t starts)
{
    latest_word& latest = shown_words.latest;
    latest.raw_first = raw_first;
    latest.raw_end = part_end(raw_first);
    latest.part_us = step_time_us(raw_first, latest.raw_end);
    latest.deadline_us = starts + latest.part_us;
    latest.part_seen = shown_words.steps_back == 0;
    if (latest.part_seen)
        tell_latest_part(latest.raw_first, latest.raw_end);
}

// The rate shown counts the words shown over the time they took.
void end_latest(std::uint64_t at)
{
    presentation& p = shown_words;
    p.latest.in_hand = false;
    p.last_answered_us = at;
    stop_running(at);
    p.words_answered += p.latest.inner_count;
    p.running_answered_us = p.running_us;
}

// The step from the latest group's word `first`: as many words as are shown
// together and fit the narrowest view, one alone where it needs splitting.
// Its texts are made.
void choose_step(std::size_t first)
{
    latest_word& latest = shown_words.latest;
    latest.step_first = first;
    latest.step_end = first + 1;
    make_step_texts();
    if (part_end(0) < step_size())
        return;
    std::size_t form = READER;
    std::size_t columns = narrowest_view(form);
    while (latest.step_end - first < shown_words.words_at_a_time && latest.step_end < latest.inner_count) {
        ++latest.step_end;
        make_step_texts();
        std::size_t focus = step_focus_word();
        if (!fits_with_focus_of(word_text[form], step_word_first(focus), step_word_end(focus), columns)) {
            --latest.step_end;
            make_step_texts();
            return;
        }
    }
}

// The step's words into the history as they come on show; a word stepped
// back to stays on show, unless it was the oldest.
void keep_step_words()
{
    presentation& p = shown_words;
    latest_word& latest = p.latest;
    for (std::size_t index = latest.step_first; index < latest.step_end; ++index) {
        keep_in_history(p.history, ++p.words_since_start, latest.bytes + latest.inner_firsts[index],
                        latest.inner_ends[index] - latest.inner_firsts[index]);
        ++p.words_of_client;
        if (p.steps_back > 0 && p.steps_back + 1 < p.history.count)
            ++p.steps_back;
    }
    latest.step_number = p.words_since_start;
}

void start_step(std::size_t first, std::uint64_t starts)
{
    choose_step(first);
    keep_step_words();
    start_part(0, starts);
}

// The group's words as a reader reads them, into the latest's.
void take_inner_words(const word_group& group)
{
    static std::size_t ends[MOST_WORD_BREAKS];
    latest_word& latest = shown_words.latest;
    std::memcpy(latest.bytes, group.bytes, group.size);
    latest.inner_count = 0;
    std::size_t first = 0;
    for (std::size_t word = 0; word < group.count; ++word) {
        std::size_t count = break_into_words(group.bytes + first, group.ends[word] - first, ends);
        for (std::size_t index = 0; index < count && latest.inner_count < MOST_INNER_WORDS; ++index) {
            latest.inner_firsts[latest.inner_count] = first + (index == 0 ? 0 : ends[index - 1]);
            latest.inner_ends[latest.inner_count++] = first + ends[index];
        }
        first = group.ends[word] + 1;
    }
}

// The first group waiting comes on show at `at`, its time counted from the
// answer before where it follows at once.
void show_next_group(std::uint64_t at)
{
    presentation& p = shown_words;
    latest_word& latest = p.latest;
    take_inner_words(p.groups[0]);
    for (std::size_t index = 1; index < p.groups_waiting; ++index)
        p.groups[index - 1] = p.groups[index];
    --p.groups_waiting;
    latest.in_hand = true;
    latest.on_show = true;
    choose_step(0);
    keep_step_words();
    std::uint64_t starts = showing_starts(step_time_us(0, part_end(0)), at);
    start_part(0, starts);
    if (!p.paused)
        start_running(starts);
    else if (p.steps_back == 0)
        tell_context();
    else
        tell_stepped_back(); // one further back now
    tell_state();
}

// True where the word is wider than the narrowest view.
bool needs_splitting(const unsigned char* word, std::size_t size)
{
    static character_text alone;
    std::size_t form = READER;
    std::size_t columns = narrowest_view(form);
    if (columns == 0)
        return false;
    make_character_text(word, size, form == READER ? text_form::reader : text_form::bytes, alone);
    static constexpr hyphen_points no_points {};
    return part_end(alone, 0, columns, no_points) < size;
}

// A word come joins the group gathering, or starts one of its own; a word
// that needs splitting is a group of its own.
void gather(const unsigned char* word, std::size_t size, std::uint64_t at)
{
    presentation& p = shown_words;
    word_group* group = p.groups_waiting > 0 ? &p.groups[p.groups_waiting - 1] : nullptr;
    bool alone = p.words_at_a_time > 1 && needs_splitting(word, size);
    bool joins = group != nullptr && !group->closed && !alone && group->size + 1 + size <= MOST_WORD_BYTES;
    if (!joins && p.groups_waiting == MOST_GROUPS_WAITING)
        return; // never: the feed sends no word while the one before is held
    if (joins) {
        group->bytes[group->size++] = ' ';
    } else {
        if (group != nullptr)
            group->closed = true;
        group = &p.groups[p.groups_waiting++];
        group->size = 0;
        group->count = 0;
        group->closed = false;
        group->first_came_us = at;
    }
    std::memcpy(group->bytes + group->size, word, size);
    group->size += size;
    group->ends[group->count++] = group->size;
    group->closed = alone || group->count >= p.words_at_a_time;
}

void close_gathering()
{
    presentation& p = shown_words;
    if (p.groups_waiting > 0)
        p.groups[p.groups_waiting - 1].closed = true;
}

bool is_gathering()
{
    const presentation& p = shown_words;
    return p.groups_waiting > 0 && !p.groups[p.groups_waiting - 1].closed;
}

std::uint64_t gathering_ends_us()
{
    const presentation& p = shown_words;
    return is_gathering() ? p.groups[p.groups_waiting - 1].first_came_us + GATHER_US : NO_DEADLINE;
}

// The word presented last is answered at once while its group gathers
// right behind the one on show, and else once it has been shown.
void settle_answer()
{
    presentation& p = shown_words;
    bool gathers_next = p.groups_waiting == 1 && !p.groups[0].closed;
    bool shown = p.groups_waiting == 0 && !p.latest.in_hand;
    if (gathers_next || shown)
        p.answer_owed = false;
}

// Ends every part whose time is over: the next part starts where it ended,
// after the last part of a step the next step, after the last step the next
// group waiting. Then the word presented last may be answered.
void move_on(std::uint64_t at)
{
    const presentation& p = shown_words;
    const latest_word& latest = p.latest;
    if (at >= gathering_ends_us())
        close_gathering();
    for (;;) {
        if (latest.in_hand && !p.paused && at >= latest.deadline_us) {
            if (latest.raw_end < step_size()) {
                make_step_texts();
                start_part(latest.raw_end, latest.deadline_us);
                tell_state();
            } else if (latest.step_end < latest.inner_count) {
                start_step(latest.step_end, latest.deadline_us);
                tell_state();
            } else {
                end_latest(latest.deadline_us);
            }
        } else if (!latest.in_hand && p.groups_waiting > 0 && p.groups[0].closed) {
            show_next_group(at);
        } else {
            break;
        }
    }
    settle_answer();
}

// --- commands -------------------------------------------------------------------

void pause()
{
    presentation& p = shown_words;
    if (p.paused)
        return;
    p.paused = true;
    stop_running(now());
    tell_state();
    tell_context();
}

// A pause starts the part's time over; a part the reader saw before stepping
// back counts as shown, so the client's next word (or part) comes on.
void resume()
{
    presentation& p = shown_words;
    if (!p.paused)
        return;
    std::uint64_t at = now();
    latest_word& latest = p.latest;
    bool stepped_back = p.steps_back > 0;
    p.paused = false;
    p.steps_back = 0;
    bool seen_already = latest.in_hand && latest.part_seen;
    if (latest.in_hand) {
        start_running(at);
        latest.deadline_us = stepped_back && seen_already ? at : at + latest.part_us;
        latest.part_seen = true;
    }
    if (stepped_back && !seen_already)
        tell_latest();
    move_on(at);
    tell_context();
    tell_state();
}

void change_speed(bool faster)
{
    std::uint64_t& speed = shown_words.words_per_minute;
    if (faster)
        speed = speed + SPEED_STEP > MAX_WORDS_PER_MINUTE ? MAX_WORDS_PER_MINUTE : speed + SPEED_STEP;
    else
        speed = speed < MIN_WORDS_PER_MINUTE + SPEED_STEP ? MIN_WORDS_PER_MINUTE : speed - SPEED_STEP;
    tell_state();
}

// Words shown together are stepped over together, back from them and
// forward to them.
void step(bool back)
{
    presentation& p = shown_words;
    if (!p.paused || !p.latest.on_show)
        return;
    std::size_t together = step_word_count();
    std::size_t stride = p.steps_back == 0 || (!back && p.steps_back == together) ? together : 1;
    if (back && p.steps_back + stride < p.history.count)
        p.steps_back += stride;
    else if (!back && p.steps_back > 0)
        p.steps_back -= stride;
    else
        return;
    tell_stepped_back();
}

void show_words_at_a_time(std::uint64_t count)
{
    presentation& p = shown_words;
    p.words_at_a_time = count;
    if (is_gathering() && p.groups[p.groups_waiting - 1].count >= count)
        close_gathering();
    tell_state();
}

void act(presentation_command command, std::uint64_t value)
{
    switch (command) {
    case presentation_command::toggle_pause:
        if (shown_words.paused)
            resume();
        else
            pause();
        break;
    case presentation_command::pause:
        pause();
        break;
    case presentation_command::resume:
        resume();
        break;
    case presentation_command::faster:
    case presentation_command::slower:
        change_speed(command == presentation_command::faster);
        break;
    case presentation_command::step_back:
    case presentation_command::step_forward:
        step(command == presentation_command::step_back);
        break;
    case presentation_command::one_word:
    case presentation_command::two_words:
    case presentation_command::three_words:
        show_words_at_a_time(command == presentation_command::one_word    ? 1
                             : command == presentation_command::two_words ? 2
                                                                          : 3);
        break;
    case presentation_command::viewers:
        shown_words.viewers = static_cast<std::size_t>(value);
        tell_state();
        break;
    case presentation_command::quit:
        shown_words.asked_to_quit = true;
        break;
    }
}

// --- the loop's calls ---------------------------------------------------------------

loop_step after_telling()
{
    finish_telling();
    return shown_words.asked_to_quit ? loop_step::quit : loop_step::go_on;
}

// A view's input has come: its commands go straight to the presentation.
loop_step take_view_input(void* context, loop_wake)
{
    const view& each = *static_cast<const view*>(context);
    each.take_input(act);
    move_on(now());
    return after_telling();
}

loop_watch watch_view_input(void* context)
{
    return {static_cast<const view*>(context)->input, false, NO_DEADLINE};
}

// The presentation's time has come: the part on show ends, the running
// time moves on.
loop_step tick(void*, loop_wake)
{
    const presentation& p = shown_words;
    move_on(now());
    if (running_us_now() / SECOND_US != p.running_s_told)
        tell_state();
    return after_telling();
}

std::uint64_t next_tick_us()
{
    const presentation& p = shown_words;
    if (p.asked_to_quit)
        return 0;
    std::uint64_t at = now();
    std::uint64_t next = NO_DEADLINE;
    if (p.latest.in_hand && !p.paused)
        next = p.latest.deadline_us;
    std::uint64_t gathered = gathering_ends_us();
    next = gathered < next ? gathered : next;
    if (p.running) {
        std::uint64_t next_second = at + SECOND_US - running_us_now() % SECOND_US;
        next = next_second < next ? next_second : next;
    }
    return next;
}

loop_watch watch_time(void*)
{
    return {NO_SOCKET, false, next_tick_us()};
}

void register_with_loop()
{
    presentation& p = shown_words;
    loop_add({watch_time, tick, nullptr, false});
    for (std::size_t index = 0; index < p.view_count; ++index)
        if (p.views[index].take_input != nullptr)
            loop_add({watch_view_input, take_view_input, &p.views[index], false});
}

// --- the display's calls ----------------------------------------------------------

void present_word(const unsigned char* word, std::size_t size)
{
    std::uint64_t at = now();
    shown_words.answer_owed = true;
    gather(word, size < MOST_WORD_BYTES ? size : MOST_WORD_BYTES, at);
    move_on(at);
    finish_telling();
}

bool word_held()
{
    move_on(now());
    finish_telling();
    return shown_words.answer_owed;
}

// Words answered before they were shown are shown all the same once their
// client has gone.
bool words_to_show()
{
    move_on(now());
    finish_telling();
    const presentation& p = shown_words;
    return p.groups_waiting > 0 || (p.latest.in_hand && !p.answer_owed);
}

// Bound to every address, the listener is reached at each of the machine's
// own.
void note_waiting_on(std::uint32_t address, std::uint16_t port)
{
    presentation& p = shown_words;
    std::uint32_t addresses[MOST_ADDRESSES];
    std::size_t count = addresses_reaching(address, addresses);
    std::size_t length = 0;
    p.waiting_on[0] = '\0';
    for (std::size_t index = 0; index < count && length + 1 < sizeof p.waiting_on; ++index) {
        char name[PEER_NAME_SIZE];
        format_ipv4(addresses[index], port, name);
        int written = std::snprintf(p.waiting_on + length, sizeof p.waiting_on - length, "%s%s",
                                    index == 0 ? "" : " ", name);
        length += written > 0 ? static_cast<std::size_t>(written) : sizeof p.waiting_on;
    }
}

void waiting(std::uint32_t address, std::uint16_t port)
{
    presentation& p = shown_words;
    note_waiting_on(address, port);
    p.peer[0] = '\0';
    p.latest.on_show = false;
    p.steps_back = 0;
    tell_no_word();
    tell_context();
    tell_state();
    finish_telling();
}

// Report lines are the listener's own ASCII; anything else becomes '?'.
void take_report(const char* line)
{
    presentation& p = shown_words;
    std::size_t length = 0;
    for (; line[length] != '\0' && length + 1 < REPORT_LINE_SIZE; ++length) {
        auto byte = static_cast<unsigned char>(line[length]);
        p.report[length] = byte >= ' ' && byte < 0x7F ? static_cast<char>(byte) : '?';
    }
    p.report[length] = '\0';
    if (p.reports_to_standard_error)
        report_to_standard_error(line);
    tell_state();
    finish_telling();
}

void client_connected(const char* peer)
{
    presentation& p = shown_words;
    static_cast<void>(std::snprintf(p.peer, sizeof p.peer, "%s", peer));
    p.words_of_client = 0;
    p.words_answered = 0;
    p.running_answered_us = 0;
    p.running_us = 0;
    p.running = false;
    char line[REPORT_LINE_SIZE];
    static_cast<void>(std::snprintf(line, sizeof line, "connection from %s", peer));
    take_report(line);
}

// A word its client did not wait for is shown no longer; the words it was
// answered for before they were shown are shown.
void client_gone(const char*)
{
    presentation& p = shown_words;
    p.peer[0] = '\0';
    stop_running(now());
    close_gathering();
    if (p.answer_owed && p.groups_waiting == 0)
        p.latest.in_hand = false;
    p.answer_owed = false;
    move_on(now());
    finish_telling();
}

void clients_queued(std::size_t count)
{
    shown_words.clients_waiting = count;
    tell_state();
    finish_telling();
}

// A listener that leaves by itself (a failure, or --once) leaves its last
// report on standard error, where it outlasts the screen.
void close_views()
{
    presentation& p = shown_words;
    for (std::size_t index = 0; index < p.view_count; ++index)
        p.views[index].close();
    p.view_count = 0;
    if (!p.reports_to_standard_error && !p.asked_to_quit && p.report[0] != '\0')
        report_to_standard_error(p.report);
}

} // namespace

void open_presentation(const view* views, std::size_t count, const presentation_settings& settings, display& shown)
{
    presentation& p = shown_words;
    p = {};
    p.view_count = count < MOST_VIEWS ? count : MOST_VIEWS;
    p.form_used[READER] = true;
    p.address = {"", ""};
    for (std::size_t index = 0; index < p.view_count; ++index) {
        p.views[index] = views[index];
        if (views[index].address_to_open != nullptr && p.address.url[0] == '\0')
            p.address = views[index].address_to_open();
        bool ascii = views[index].ascii_only != nullptr && views[index].ascii_only();
        p.form_of_view[index] = ascii ? BYTES : READER;
        p.form_used[p.form_of_view[index]] = true;
    }
    p.reports_to_standard_error = settings.reports_to_standard_error;
    p.words_per_minute = settings.words_per_minute;
    p.words_at_a_time = settings.words_at_a_time;
    static_cast<void>(std::snprintf(p.waiting_on, sizeof p.waiting_on, "starting"));
    shown = display {
        .waiting = waiting,
        .client_connected = client_connected,
        .client_gone = client_gone,
        .clients_queued = clients_queued,
        .present_word = present_word,
        .word_held = word_held,
        .word_answered = nullptr,
        .report = take_report,
        .close = close_views,
        .words_to_show = words_to_show,
    };
    register_with_loop();
    tell_no_word();
    tell_state();
    finish_telling();
}
