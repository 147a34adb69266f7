// Everything wordfeed says to the user and reads from the user.
//
// All output goes to standard output, each line handed to the system whole
// as it is written, so that a prompt is visible before the client blocks.
// Output errors are never reported: after the first failed write nothing more is
// written, and the client carries on.
#pragma once

#include <cstddef>

enum message_number {
    HOST_PROMPT = 1,
    SOCKET_LAYER_FAILED,
    SOCKET_NOT_CREATED,
    HOST_NOT_RESOLVED,
    CONNECT_FAILED,
    FILE_PROMPT,
    EMPTY_LINE,
    FILE_NOT_OPENED,
    SEND_FAILED,
    RECEIVE_FAILED,
    LISTENER_CLOSED,
};

// The text of a message, exactly as it is written.
const char* message_text(message_number message);

// Writes the message's text and a newline.
void print_line(message_number message);

// Writes the message's text, then `code` in decimal, then a newline. The
// texts that take a code end in a blank of their own.
void print_error(message_number message, int code);

// Reads the next whitespace-delimited word of standard input into `buffer`,
// NUL-terminated and cut at `capacity` - 1 bytes; the rest of the line, and
// of a longer word, stays for the next read. Standard input follows the same
// text rules as files. Returns false, leaving `buffer` untouched, once
// standard input has ended; it stays ended for the rest of the run.
bool read_word(char* buffer, std::size_t capacity);
