#include "console_dialogue.h"

#include "../transfer/text_input.h"

#include <charconv>

namespace {

const char* const MESSAGES[] = {
    "",
    "Enter the name or IP address of the host running the display listener",
    "Error, winSock failed to initialize: ",
    "Error, allocating the socket: ",
    "Error, unable to read host name: ",
    "Error, connecting to the server failed: ",
    "Enter the name of the file to be sent to the display listener",
    "",
    "can't open the file to be read from",
    "Error sending data to server: ",
    "Error, connecting to server: ",
    "End of Data return value ",
};

// The longest text, a code of eleven characters and the newline fit.
constexpr std::size_t LINE_BUFFER_SIZE = 128;

bool output_failed = false;
bool input_started = false;
text_input console_input;

// Copies what of `text` fits after the first `length` bytes of `line`.
// Returns the new length.
std::size_t append(char* line, std::size_t length, const char* text)
{
    for (; *text != '\0' && length < LINE_BUFFER_SIZE - 1; ++text)
        line[length++] = *text;
    return length;
}

// Hands the whole line to the system in one write, so that nothing is held
// back: a prompt is on standard output before the client waits for input.
// The first failure silences the console for the rest of the run.
void write_line(const char* text, const char* suffix)
{
    if (output_failed)
        return;
    char line[LINE_BUFFER_SIZE];
    std::size_t length = append(line, 0, text);
    length = append(line, length, suffix);
    line[length++] = '\n';
    if (!write_output(line, length))
        output_failed = true;
}

} // namespace

const char* message_text(message_number message)
{
    return MESSAGES[message];
}

void print_line(message_number message)
{
    write_line(message_text(message), "");
}

void print_error(message_number message, int code)
{
    char digits[16];
    *std::to_chars(digits, digits + sizeof digits - 1, code).ptr = '\0';
    write_line(message_text(message), digits);
}

bool read_word(char* buffer, std::size_t capacity)
{
    if (!input_started) {
        text_input_start(console_input, standard_input());
        input_started = true;
    }
    if (console_input.ended)
        return false;
    return read_text_word(console_input, buffer, capacity);
}
