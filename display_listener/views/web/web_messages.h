// The JSON the web view sends its pages: one object a message, built once
// and shared by every viewer.
#pragma once

#include "display/view.h"

#include <cstddef>
#include <string>
#include <string_view>

// What a message is to a viewer who joins later. no_word: a word all empty,
// none on show (between clients); counts: a state whose only news is the
// counts a word carries; counts_sent: one whose counts the word before it
// carried, kept only for those who join; context_ended: the words before
// are no longer shown (on resume). Its name is how the message is known
// beyond the listener (the subject it is published on).
enum class message_kind { word, no_word, state, counts, counts_sent, context, context_ended };

const char* message_kind_name(message_kind kind);
// The kind named `name`; false for none.
bool find_message_kind(std::string_view name, message_kind& kind);

// {"type":"word","n":…,"before":…,"focus":…,"after":…,"ms":…,"back":…,"rtl":…,
//  "oldest":… (no word before it to step back to)[,"more_after":true (a part of
//  a word too wide for the page, more of it to follow)]}
void write_word_message(const presented_word& word, std::string& json);

// Adds to a word's message the state's counts that change with every word,
// ,"shown":…,"rate":…,"running_s":… before its end, so that the word needs
// no state message of its own.
void add_word_counts(const presentation_state& state, std::string& json);

// {"type":"state","peer":…,"waiting_on":…,"shown":…,"wpm":…,"words":…,"rate":…,
//  "running_s":…,"paused":…,"viewers":…,"queued":…,"report":…}
void write_state_message(const presentation_state& state, std::string& json);

// {"type":"context","words":[…]}, the words oldest first.
void write_context_message(const char* const* words, std::size_t count, std::string& json);

// Where a view sends each message it made, with its kind.
using message_sink = void (*)(message_kind kind, std::string&& json);

// The message of each of a view's calls, made and given to `send`.
void send_word_message(const presented_word& word, message_sink send);
void send_state_message(const presentation_state& state, message_sink send);
void send_context_message(const char* const* words, std::size_t count, message_sink send);

// A page's message: exactly one of toggle, pause, resume, faster, slower,
// back, forward and words1 to words3 (the words shown at a time). False for anything else, which is ignored.
bool read_page_command(std::string_view text, presentation_command& command);
// The page's text of `command`; nullptr for one no page sends (viewers, quit).
const char* page_command_text(presentation_command command);
