#include "views/screen/status_line.h"

#include "text/text_characters.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int FIELD_RANKS[FIELD_COUNT] = {0, 1, 2, 4, 5, 3, 6, 7, 8};

// The state told, and the line it is laid out on, while lay_out_status runs.
const presentation_state* shown_state = nullptr;
status_field* fields = nullptr;

// The field's text, to be written anew; its alternative is none again.
char* field_text(field_name name)
{
    fields[name].shorter[0] = '\0';
    fields[name].rank = FIELD_RANKS[name];
    return fields[name].text;
}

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
void set_connect_field(field_name name, const char* saying)
{
    static_cast<void>(
        std::snprintf(field_text(name), STATUS_FIELD_SIZE, "%s %s", saying, shown_state->waiting_on));
    const char* space = std::strchr(shown_state->waiting_on, ' ');
    if (space == nullptr)
        return;
    std::size_t others = 0;
    for (const char* at = space; at != nullptr; at = std::strchr(at + 1, ' '))
        ++others;
    static_cast<void>(std::snprintf(fields[name].shorter, STATUS_FIELD_SIZE, "%s %.*s +%zu", saying,
                                    static_cast<int>(space - shown_state->waiting_on), shown_state->waiting_on,
                                    others));
}

// The client served, and further on where the next connect; between
// clients, where to connect.
void set_where_fields()
{
    fields[CONNECT].text[0] = '\0';
    if (shown_state->peer[0] == '\0') {
        set_connect_field(WHERE, "waiting on");
        return;
    }
    static_cast<void>(std::snprintf(field_text(WHERE), STATUS_FIELD_SIZE, "from %s", shown_state->peer));
    set_connect_field(CONNECT, "listening on");
}

void make_fields(std::size_t shown_steps_back)
{
    const presentation_state& state = *shown_state;
    if (!state.paused)
        static_cast<void>(std::snprintf(field_text(STATE), STATUS_FIELD_SIZE, "running"));
    else if (shown_steps_back > 0)
        static_cast<void>(
            std::snprintf(field_text(STATE), STATUS_FIELD_SIZE, "paused, %zu back", shown_steps_back));
    else
        static_cast<void>(std::snprintf(field_text(STATE), STATUS_FIELD_SIZE, "paused"));
    static_cast<void>(std::snprintf(field_text(SPEED), STATUS_FIELD_SIZE, "%llu wpm",
                                    static_cast<unsigned long long>(state.words_per_minute)));
    static_cast<void>(std::snprintf(field_text(SHOWN), STATUS_FIELD_SIZE, "shown %llu",
                                    static_cast<unsigned long long>(state.words_shown)));
    static_cast<void>(std::snprintf(field_text(RATE), STATUS_FIELD_SIZE, "actual %llu wpm",
                                    static_cast<unsigned long long>(state.rate_shown)));
    char duration[32];
    format_duration(state.running_s, duration);
    static_cast<void>(std::snprintf(field_text(TIME), STATUS_FIELD_SIZE, "in %s", duration));
    set_where_fields();
    static_cast<void>(std::snprintf(field_text(QUEUED), STATUS_FIELD_SIZE, "%zu waiting", state.clients_waiting));
    static_cast<void>(std::snprintf(field_text(VIEWERS), STATUS_FIELD_SIZE, "%zu viewer%s", state.viewers,
                                    state.viewers == 1 ? "" : "s"));
    if (state.rate_shown == 0)
        fields[RATE].text[0] = '\0';
    if (state.words_shown == 0)
        fields[TIME].text[0] = '\0';
    if (state.clients_waiting == 0)
        fields[QUEUED].text[0] = '\0';
    if (state.viewers == 0)
        fields[VIEWERS].text[0] = '\0';
}

// Chooses the fields by rank while they fit in `width`; the columns left.
int choose_fields(int width)
{
    for (std::size_t index = 0; index < FIELD_COUNT; ++index)
        fields[index].shown = false;
    int used = 1;
    for (int rank = 0; rank < FIELD_COUNT; ++rank) {
        for (std::size_t index = 0; index < FIELD_COUNT; ++index) {
            status_field& field = fields[index];
            if (field.rank != rank || field.text[0] == '\0')
                continue;
            int gap = used > 1 ? STATUS_FIELD_GAP : 0;
            int full = static_cast<int>(text_columns(field.text));
            if (used + gap + full > width && field.shorter[0] != '\0') {
                std::memcpy(field.text, field.shorter, STATUS_FIELD_SIZE);
                full = static_cast<int>(text_columns(field.text));
            }
            if (used + gap + full <= width) {
                field.shown = true;
                used += gap + full;
            }
        }
    }
    return width - used;
}

} // namespace

int lay_out_status(const presentation_state& state, std::size_t steps_back, int width, status_line& line)
{
    shown_state = &state;
    fields = line.fields;
    make_fields(steps_back);
    return choose_fields(width);
}
