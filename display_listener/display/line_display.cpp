#include "display/line_display.h"

#include "feed/connection.h"
#include "platform/listener_platform.h"
#include "report.h"
#include "text/safe_text.h"

namespace {

constexpr int STANDARD_OUTPUT = 1;

char shown_line[safe_text_capacity(WORD_PIECE_SIZE) + 1];
bool showing_words = true;

display_step nothing_to_do()
{
    return display_step::go_on;
}

std::uint64_t never()
{
    return NO_DEADLINE;
}

void count_nobody(std::size_t) {}

void say_nothing(const char*) {}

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

void show_nothing_yet(const unsigned char*, std::size_t) {}

bool never_held()
{
    return false;
}

// Written after the answer, so that the client's next word is on its way
// while the terminal takes this line.
void write_word_line(const unsigned char* word, std::size_t size)
{
    if (!showing_words)
        return;
    std::size_t length = make_safe_text(word, size, shown_line);
    shown_line[length++] = '\n';
    if (!write_all(STANDARD_OUTPUT, shown_line, length)) {
        report("display_listener: writing standard output failed: %s; words are no longer shown",
               last_error_text());
        showing_words = false;
    }
}

void nothing_to_close() {}

} // namespace

display open_line_display(bool showing)
{
    showing_words = showing;
    display line {};
    for (socket_handle& input : line.inputs)
        input = NO_SOCKET;
    line.tick = nothing_to_do;
    line.next_tick_us = never;
    line.waiting = announce_waiting;
    line.client_connected = announce_client;
    line.client_gone = say_nothing;
    line.clients_queued = count_nobody;
    line.present_word = show_nothing_yet;
    line.word_held = never_held;
    line.word_answered = write_word_line;
    line.report = report_to_standard_error;
    line.close = nothing_to_close;
    return line;
}
