/*
 * Keeps the latest words in a fixed ring, overwriting the slot at next, from which entry_back
 * counts backwards.
 */
#include "display/history.h"

#include <cstring>

const history_entry& entry_back(const word_history& history, std::size_t steps)
{
    // HISTORY_WORDS is added so the unsigned sum cannot drop below zero: next 0, steps 0 gives the
    // last slot.
    return history.entries[(history.next + HISTORY_WORDS - 1 - steps) % HISTORY_WORDS];
}

void keep_in_history(word_history& history, std::uint64_t number, const unsigned char* word, std::size_t size)
{
    history_entry& entry = history.entries[history.next];
    entry.number = number;
    entry.size = size < MOST_WORD_BYTES ? size : MOST_WORD_BYTES;
    std::memcpy(entry.bytes, word, entry.size);
    history.next = (history.next + 1) % HISTORY_WORDS;
    if (history.count < HISTORY_WORDS)
        ++history.count;
}
