#include "display/line_display.h"

#include "platform/listener_platform.h"
#include "report.h"
#include "text/safe_text.h"

namespace {

constexpr int STANDARD_OUTPUT = 1;

char shown_line[safe_text_capacity(WORD_PIECE_SIZE) + 1];
bool showing_words = true;

// Once: between clients the line display has nothing new to say.
void announce_waiting(std::uint32_t address, std::uint16_t port)
{
    static bool announced = false;
    char listening_on[PEER_NAME_SIZE];
    format_ipv4(address, port, listening_on);
    if (!announced)
        report("listening on %s", listening_on);
    announced = true;
}

void announce_client(const char* peer)
{
    report("connection from %s", peer);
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

} // namespace

display open_line_display(bool showing)
{
    showing_words = showing;
    return display {
        .waiting = announce_waiting,
        .client_connected = announce_client,
        .client_gone = nullptr,
        .clients_queued = nullptr,
        .present_word = nullptr,
        .word_held = nullptr,
        .word_answered = write_word_line,
        .report = report_to_standard_error,
        .close = nullptr,
    };
}
