#include "line_display.h"

#include "connection.h"
#include "listener_platform.h"
#include "report.h"
#include "safe_text.h"

#include <cstring>

namespace {

constexpr int STANDARD_OUTPUT = 1;
constexpr std::size_t LONGEST_LINE = safe_text_capacity(WORD_PIECE_SIZE);
constexpr std::size_t PENDING_SIZE = std::size_t {64} * 1024;
// Lines wait at most this long to go out together: too short for a person
// to see, long enough that a fast feed costs one write for many words.
constexpr int FLUSH_DELAY_MS = 20;

char pending[PENDING_SIZE];
std::size_t pending_size = 0;
bool showing_words = true;
int flush_timer = -1;
bool flush_due = false;

void write_pending()
{
    if (pending_size == 0)
        return;
    if (flush_due)
        start_timer(flush_timer, 0);
    flush_due = false;
    std::size_t size = pending_size;
    pending_size = 0;
    if (!write_all(STANDARD_OUTPUT, pending, size)) {
        showing_words = false;
        report("display: writing standard output failed: %s; words are no longer shown", last_error_text());
    }
}

// The timer ran out (or a signal came): the lines waiting go out.
display_step flush_on_time()
{
    write_pending();
    return display_step::go_on;
}

// Once: between clients the line display has nothing new to say.
void announce_waiting(const char* listening_on)
{
    static bool announced = false;
    if (!announced)
        report("listening on %s", listening_on);
    announced = true;
}

void announce_client(const char* peer)
{
    report("connection from %s", peer);
}

display_step go_on_at_once(const unsigned char*, std::size_t)
{
    return display_step::go_on;
}

// Called after the answer, so that the client's next word is on its way
// while the line is made. Lines gather until the timer runs out or their
// room is full; without a timer each goes out at once.
void add_word_line(const unsigned char* word, std::size_t size)
{
    if (!showing_words)
        return;
    if (pending_size + LONGEST_LINE + 1 > PENDING_SIZE)
        write_pending();
    std::size_t length = make_safe_text(word, size, pending + pending_size);
    pending[pending_size + length] = '\n';
    pending_size += length + 1;
    if (flush_timer < 0) {
        write_pending();
    } else if (!flush_due) {
        start_timer(flush_timer, FLUSH_DELAY_MS);
        flush_due = true;
    }
}

// Reports and the words before them keep their order on a terminal that
// shows both.
void report_after_words(const char* line)
{
    write_pending();
    report_to_standard_error(line);
}

void write_pending_on_leaving(const char*)
{
    write_pending();
}

} // namespace

display open_line_display(bool showing)
{
    showing_words = showing;
    flush_timer = showing ? open_timer() : -1;
    display line {};
    line.input_fd = flush_timer;
    line.take_input = flush_on_time;
    line.waiting = announce_waiting;
    line.client_connected = announce_client;
    line.client_gone = write_pending_on_leaving;
    line.present_word = go_on_at_once;
    line.word_answered = add_word_line;
    line.report = report_after_words;
    line.close = write_pending;
    return line;
}
