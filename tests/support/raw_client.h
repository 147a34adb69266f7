// A client of the listener that sends raw bytes, so that a test sees exactly
// what it sent and what came back. Every wait is bounded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

// How long a receive waits for what it expects.
constexpr int RAW_CLIENT_WAIT_MS = 30000; // for what comes at once on an idle machine

struct raw_client {
    int fd = -1;
    raw_client() = default;
    raw_client(const raw_client&) = delete;
    raw_client& operator=(const raw_client&) = delete;
    ~raw_client();
};

// Connects to the listener's port on `address`, without Nagle's delay.
bool connect_to(raw_client& client, const char* address = "127.0.0.1");

// Connects with a receive buffer of 4 KiB, so that the listener's answers
// back up soon when the client does not read them.
bool connect_with_little_room(raw_client& client);

bool send_bytes(const raw_client& client, std::string_view bytes);

// One recv once something arrives: >0 bytes, 0 for the peer's FIN, -1 with
// errno set on an error, or -1 with ETIMEDOUT when nothing came in time.
ssize_t receive_within(const raw_client& client, std::string& into, int timeout_ms, std::size_t at_most = 65536);

// Appends exactly `size` more bytes to `into`, or fails.
bool receive_exactly(const raw_client& client, std::string& into, std::size_t size);

// Sends `word` and receives one byte of its answer.
bool exchange(const raw_client& client, std::string_view word, std::string& answers);

// Ends the client's side and takes everything the listener still sends.
bool finish_and_drain(const raw_client& client, std::string& into);
