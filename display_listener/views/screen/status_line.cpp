/*
 * Turns the presentation's state into short texts and picks those that fit a given width.
 * lay_out_status first has make_fields write the texts, then choose_fields hand out the columns by
 * rank, so nothing is measured before its text is final. An empty text stands for a field with
 * nothing to say and takes no room. The caller's status_line holds all that is kept between the
 * two steps, and it may be used again for the next call.
 */
#include "views/screen/status_line.h"

#include "text/text_characters.h"

#include <cstdio>
#include <cstring>

namespace {

// Indexed by field_name, lowest first. WHERE has 3 and so gets room before RATE (4) and TIME (5),
// though it stands after them on the line. choose_fields tries ranks 0 to FIELD_COUNT - 1, so a
// field ranked outside them would not be shown.
constexpr int FIELD_RANKS[FIELD_COUNT] = {0, 1, 2, 4, 5, 3, 6, 7, 8};

// The field's text, to be written anew; its alternative is none again.
char* field_text(status_line& line, field_name name)
{
    // One left from an earlier call would replace the new text as soon as room ran short.
    line.fields[name].shorter[0] = '\0';
    line.fields[name].rank = FIELD_RANKS[name];
    return line.fields[name].text;
}

// Hours appear only when there are any: 65 seconds give "1:05", 3725 give "1:02:05".
void format_duration(std::uint64_t seconds, char (&text)[32])
{
    auto hours = static_cast<unsigned long long>(seconds / 3600);
    auto minutes = static_cast<unsigned long long>(seconds / 60 % 60);
    auto rest = static_cast<unsigned long long>(seconds % 60);
    if (hours > 0)
        static_cast<void>(std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", hours, minutes, rest));
    else
        static_cast<void>(std::snprintf(text, sizeof text, "%llu:%02llu", minutes, rest));
}

// Where a client connects, `saying` it first; the machine's addresses,
// when there are many, shorten to the first and their count.
void set_connect_field(status_line& line, const presentation_state& state, field_name name, const char* saying)
{
    static_cast<void>(std::snprintf(field_text(line, name), STATUS_FIELD_SIZE, "%s %s", saying, state.waiting_on));
    const char* space = std::strchr(state.waiting_on, ' ');
    if (space == nullptr)
        return;
    // Counted from the first space on, each space stands for one more address: "a b c" shortens to
    // "a +2".
    std::size_t others = 0;
    for (const char* at = space; at != nullptr; at = std::strchr(at + 1, ' '))
        ++others;
    static_cast<void>(std::snprintf(line.fields[name].shorter, STATUS_FIELD_SIZE, "%s %.*s +%zu", saying,
                                    static_cast<int>(space - state.waiting_on), state.waiting_on, others));
}

// The client served, and further on where the next connect; between
// clients, where to connect.
void set_where_fields(status_line& line, const presentation_state& state)
{
    // Between clients WHERE says where to connect, so CONNECT must not keep its text from an
    // earlier call.
    line.fields[CONNECT].text[0] = '\0';
    if (state.peer[0] == '\0') {
        set_connect_field(line, state, WHERE, "waiting on");
        return;
    }
    static_cast<void>(std::snprintf(field_text(line, WHERE), STATUS_FIELD_SIZE, "from %s", state.peer));
    set_connect_field(line, state, CONNECT, "listening on");
}

void make_fields(status_line& line, const presentation_state& state, std::size_t steps_back)
{
    if (!state.paused)
        static_cast<void>(std::snprintf(field_text(line, STATE), STATUS_FIELD_SIZE, "running"));
    else if (steps_back > 0)
        static_cast<void>(
            std::snprintf(field_text(line, STATE), STATUS_FIELD_SIZE, "paused, %zu back", steps_back));
    else
        static_cast<void>(std::snprintf(field_text(line, STATE), STATUS_FIELD_SIZE, "paused"));
    static_cast<void>(std::snprintf(field_text(line, SPEED), STATUS_FIELD_SIZE, "%llu wpm",
                                    static_cast<unsigned long long>(state.words_per_minute)));
    static_cast<void>(std::snprintf(field_text(line, SHOWN), STATUS_FIELD_SIZE, "shown %llu",
                                    static_cast<unsigned long long>(state.words_shown)));
    static_cast<void>(std::snprintf(field_text(line, RATE), STATUS_FIELD_SIZE, "actual %llu wpm",
                                    static_cast<unsigned long long>(state.rate_shown)));
    char duration[32];
    format_duration(state.running_s, duration);
    static_cast<void>(std::snprintf(field_text(line, TIME), STATUS_FIELD_SIZE, "in %s", duration));
    set_where_fields(line, state);
    static_cast<void>(
        std::snprintf(field_text(line, QUEUED), STATUS_FIELD_SIZE, "%zu waiting", state.clients_waiting));
    static_cast<void>(std::snprintf(field_text(line, VIEWERS), STATUS_FIELD_SIZE, "%zu viewer%s", state.viewers,
                                    state.viewers == 1 ? "" : "s"));
    // Emptied only now, since the writing above fills these fields whatever their numbers are. The
    // time depends on a word having been shown, not on the seconds.
    if (state.rate_shown == 0)
        line.fields[RATE].text[0] = '\0';
    if (state.words_shown == 0)
        line.fields[TIME].text[0] = '\0';
    if (state.clients_waiting == 0)
        line.fields[QUEUED].text[0] = '\0';
    if (state.viewers == 0)
        line.fields[VIEWERS].text[0] = '\0';
}

// Chooses the fields by rank while they fit in `width`; the columns left.
int choose_fields(status_line& line, int width)
{
    for (status_field& field : line.fields)
        field.shown = false;
    // Column 0 stays free, so `used` above 1 means that a field has been taken and the next needs
    // a gap.
    int used = 1;
    for (int rank = 0; rank < FIELD_COUNT; ++rank) {
        for (status_field& field : line.fields) {
            if (field.rank != rank || field.text[0] == '\0')
                continue;
            int gap = used > 1 ? STATUS_FIELD_GAP : 0;
            int full = static_cast<int>(text_columns(field.text));
            if (used + gap + full > width && field.shorter[0] != '\0') {
                // The text itself is overwritten, so the drawing needs to know nothing of the
                // alternative.
                std::memcpy(field.text, field.shorter, STATUS_FIELD_SIZE);
                full = static_cast<int>(text_columns(field.text));
            }
            // A field that does not fit is passed over without ending the search, so a narrower
            // one of a later rank may still get in.
            if (used + gap + full <= width) {
                field.shown = true;
                used += gap + full;
            }
        }
    }
    // With no field taken this is `width` - 1, which is negative for a width of 0.
    return width - used;
}

} // namespace

int lay_out_status(const presentation_state& state, std::size_t steps_back, int width, status_line& line)
{
    make_fields(line, state, steps_back);
    return choose_fields(line, width);
}
