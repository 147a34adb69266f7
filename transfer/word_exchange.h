// One open file's words to the display listener, stop and wait.
//
// On the wire each word is its bytes up to its first NUL, then one NUL. After
// every word one receive of at most REPLY_BUFFER_SIZE bytes waits for the
// listener: any byte is an acknowledgement, and a receive of 0 bytes means
// the listener has closed the connection.
#pragma once

#include "../platform/socket_layer.h"
#include "word_reader.h"

#include <cstddef>

inline constexpr std::size_t REPLY_BUFFER_SIZE = 1024;

// Sends the reader's words over `socket` until the file holds no further
// word, the listener closes the connection, or a receive fails. Every outcome
// is reported on the console; the connection is neither closed nor reopened.
void transfer_file(word_reader& reader, SOCKET socket);

// After the client has shut down its sending side: takes the replies still on
// their way until the listener closes the connection, waiting at most
// `limit_ms` in all. Closing with replies unread would reset the connection,
// and a reset makes the listener's side drop words it has not yet read.
void drain_replies(SOCKET socket, int limit_ms);
