// The JSON the web view sends its pages: one object a message, built once
// and shared by every viewer.
#pragma once

#include "display/view.h"

#include <cstddef>
#include <string>
#include <string_view>

// {"type":"word","n":…,"before":…,"focus":…,"after":…,"ms":…,"back":…,"rtl":…,
//  "oldest":… (no word before it to step back to)}
void write_word_message(const presented_word& word, std::string& json);

// Adds to a word's message the state's counts that change with every word,
// ,"shown":…,"rate":…,"running_s":… before its end, so that the word needs
// no state message of its own.
void add_word_counts(const presentation_state& state, std::string& json);

// {"type":"state","peer":…,"waiting_on":…,"shown":…,"wpm":…,"rate":…,
//  "running_s":…,"paused":…,"viewers":…,"queued":…,"report":…}
void write_state_message(const presentation_state& state, std::string& json);

// {"type":"context","words":[…]}, the words oldest first.
void write_context_message(const char* const* words, std::size_t count, std::string& json);

// A page's message: exactly one of toggle, pause, resume, faster, slower,
// back and forward. False for anything else, which is ignored.
bool read_page_command(std::string_view text, presentation_command& command);
