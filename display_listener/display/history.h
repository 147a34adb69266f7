// The ring of the words shown, that a reader steps back through while
// paused: the latest HISTORY_WORDS words, each whole up to MOST_WORD_BYTES.
#pragma once

#include "text/text_characters.h"

#include <cstddef>
#include <cstdint>

// The words a reader can step back through while paused.
constexpr std::size_t HISTORY_WORDS = 256;

struct history_entry {
    std::uint64_t number;
    std::size_t size;
    unsigned char bytes[MOST_WORD_BYTES];
};

struct word_history {
    history_entry entries[HISTORY_WORDS];
    std::size_t next;
    std::size_t count;
};

// The entry `steps` words before the latest; steps < count.
const history_entry& entry_back(const word_history& history, std::size_t steps);

// Keeps the word (its first MOST_WORD_BYTES bytes) as the latest, numbered
// `number`; the oldest goes once the ring is full.
void keep_in_history(word_history& history, std::uint64_t number, const unsigned char* word, std::size_t size);
