#include "console_dialogue.h"

#include "../transfer/text_input.h"

#include <charconv>
#include <cstdio>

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

bool output_failed = false;
bool input_started = false;
text_input console_input;

// Hands the buffered line to the system. The first failure silences the
// console for the rest of the run.
void flush_output()
{
    if (!output_failed && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0))
        output_failed = true;
}

void write_line(const char* text, const char* suffix)
{
    if (output_failed)
        return;
    const bool buffered =
        std::fputs(text, stdout) >= 0 && std::fputs(suffix, stdout) >= 0 && std::fputc('\n', stdout) != EOF;
    if (buffered)
        flush_output();
    else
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
    flush_output();
    return read_text_word(console_input, buffer, capacity);
}
