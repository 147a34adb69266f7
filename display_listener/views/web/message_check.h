// The check of a message that comes from beyond the listener (a follower's
// stream) before it goes to the pages: it must be one the web view's own
// writers (web_messages.h) could have made for its kind, byte for byte in
// their shape, or it is dropped.
#pragma once

#include "views/web/web_messages.h"

#include <cstdint>
#include <string_view>

// Why a message is not one a publisher could have sent.
enum class message_fault {
    none,
    not_utf8,   // a byte sequence that is not UTF-8
    not_json,   // not one JSON object as the writers make them
    wrong_kind, // an object of another kind than its subject names, or a kind never published
    too_long,   // a text or a context longer than the listener's own
};

const char* message_fault_text(message_fault fault);

// What a follower needs of a word's message to tell a repeat: its number and
// how far it is stepped back. Zero for the other kinds.
struct checked_message {
    std::uint64_t number = 0;
    std::uint64_t steps_back = 0;
};

// Checks `json` as a message of `kind` (word, no_word, state, context or
// context_ended: the kinds a publisher sends), and fills `checked`.
message_fault check_published_message(message_kind kind, std::string_view json, checked_message& checked);
